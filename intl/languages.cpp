// The language table: 188 languages by code, with their English names and
// their names in themselves, and the lookups on it.
#include "qd_intl.h"

#include <string.h>

namespace {

// The native name is stored in the row so that the table is one block of
// constant data; a name that does not fit its 35 bytes of UTF-8 is a
// compile error ("initializer-string too long").
struct language_row {
    // NULL marks the end of the table, so no real row may have a NULL code: row_count and row_of
    // both stop at the first one and would miss the rows after it. The texts are string literals
    // and so last as long as the process; qd_intl_init relies on this when it puts these very
    // pointers into its list of available languages.
    const char *code;
    // NULL in the terminating row alone. No lookup hands that one out: row_at keeps the index
    // below row_count(), and row_of ends its search before it.
    const char *english_name;
    // The limit counts bytes, not letters. The Moldavian name has 17 Cyrillic letters of two bytes
    // and one space, 17 * 2 + 1 = 35, and with its NUL fills the array exactly. The RLE mark takes
    // three bytes, which leaves 32 for a name written right to left.
    char native_name[QD_INTL_NATIVE_NAME_MAX + 1];
};

// U+202B RIGHT-TO-LEFT EMBEDDING: makes a right-to-left name display
// correctly inside a left-to-right user interface.
#define RLE "\u202B"

// Sorted by code in ASCII order (the tests check it); the last row's NULL
// code ends the table.
const language_row k_languages[] = {
    {"aa", "Afar", "Afaraf"},
    {"ab", "Abkhazian", "аԥсуа бызшәа"},
    {"ae", "Avestan", "𐬀𐬬𐬈𐬯𐬙𐬀"},
    {"af", "Afrikaans", "Afrikaans"},
    {"ak", "Akan", "Akan"},
    {"am", "Amharic", "አማርኛ"},
    {"an", "Aragonese", "aragonés"},
    {"ar", "Arabic", RLE "العربية"},
    {"as", "Assamese", "অসমীয়া"},
    {"av", "Avaric", "авар мацӀ"},
    {"ay", "Aymara", "aymar aru"},
    {"az", "Azerbaijani", "azərbaycan dili"},
    {"ba", "Bashkir", "башҡорт теле"},
    {"be", "Belarusian", "беларуская мова"},
    {"bg", "Bulgarian", "български език"},
    {"bh", "Bihari", "भोजपुरी"},
    {"bi", "Bislama", "Bislama"},
    {"bm", "Bambara", "bamanankan"},
    {"bn", "Bengali", "বাংলা"},
    {"bo", "Tibetan", "བོད་ཡིག"},
    {"br", "Breton", "brezhoneg"},
    {"bs", "Bosnian", "bosanski jezik"},
    {"ca", "Catalan", "català"},
    {"ce", "Chechen", "нохчийн мотт"},
    {"ch", "Chamorro", "Chamoru"},
    {"co", "Corsican", "corsu"},
    {"cr", "Cree", "ᓀᐦᐃᔭᐍᐏᐣ"},
    {"cs", "Czech", "čeština"},
    {"cu", "Church Slavic", ""},
    {"cv", "Chuvash", "чӑваш чӗлхи"},
    {"cy", "Welsh", "Cymraeg"},
    {"da", "Danish", "dansk"},
    {"de", "German", "Deutsch"},
    {"dv", "Divehi", RLE "ދިވެހި"},
    {"dz", "Dzongkha", "རྫོང་ཁ"},
    {"ee", "Ewe", "Eʋegbe"},
    {"el", "Greek", "Ελληνικά"},
    {"en", "English", "English"},
    {"eo", "Esperanto", "Esperanto"},
    {"es", "Spanish", "español"},
    {"et", "Estonian", "eesti"},
    {"eu", "Basque", "euskara"},
    {"fa", "Persian", RLE "فارسی"},
    {"ff", "Fulah", "Fulfulde"},
    {"fi", "Finnish", "suomi"},
    {"fj", "Fijian", "vosa Vakaviti"},
    {"fo", "Faroese", "føroyskt"},
    {"fr", "French", "français"},
    {"fy", "Western Frisian", "Frysk"},
    {"ga", "Irish", "Gaeilge"},
    {"gd", "Scottish Gaelic", "Gàidhlig"},
    {"gl", "Galician", "galego"},
    {"gn", "Guarani", "Avañe'ẽ"},
    {"gu", "Gujarati", "ગુજરાતી"},
    {"gv", "Manx", "Gaelg"},
    {"ha", "Hausa", RLE "هَوُسَ"},
    {"he", "Hebrew", RLE "עברית"},
    {"hi", "Hindi", "हिन्दी"},
    {"ho", "Hiri Motu", "Hiri Motu"},
    {"hr", "Croatian", "hrvatski"},
    {"ht", "Haitian", "Kreyòl ayisyen"},
    {"hu", "Hungarian", "magyar"},
    {"hy", "Armenian", "Հայերեն"},
    {"hz", "Herero", "Otjiherero"},
    {"ia", "Interlingua", "Interlingua"},
    {"id", "Indonesian", "Bahasa Indonesia"},
    {"ie", "Interlingue", "Interlingue"},
    {"ig", "Igbo", "Asụsụ Igbo"},
    {"ii", "Sichuan Yi", "ꆈꌠ꒿"},
    {"ik", "Inupiaq", "Iñupiaq"},
    {"io", "Ido", "Ido"},
    {"is", "Icelandic", "íslenska"},
    {"it", "Italian", "italiano"},
    {"iu", "Inuktitut", "ᐃᓄᒃᑎᑐᑦ"},
    {"ja", "Japanese", "日本語"},
    {"jv", "Javanese", "basa Jawa"},
    {"ka", "Georgian", "ქართული"},
    {"kg", "Kongo", "Kikongo"},
    {"ki", "Kikuyu", "Gĩkũyũ"},
    {"kj", "Kuanyama", "Oshikwanyama"},
    {"kk", "Kazakh", "қазақ тілі"},
    {"kl", "Kalaallisut", "kalaallisut"},
    {"km", "Khmer", "ភាសាខ្មែរ"},
    {"kn", "Kannada", "ಕನ್ನಡ"},
    {"ko", "Korean", "한국어"},
    {"kr", "Kanuri", "Kanuri"},
    {"ks", "Kashmiri", "कॉशुर"},
    {"ku", "Kurdish", "Kurdî"},
    {"kv", "Komi", "коми кыв"},
    {"kw", "Cornish", "Kernewek"},
    {"ky", "Kirghiz", "кыргыз тили"},
    {"la", "Latin", "lingua latina"},
    {"lb", "Luxembourgish", "Lëtzebuergesch"},
    {"lg", "Ganda", "Luganda"},
    {"li", "Limburgish", "Limburgs"},
    {"ln", "Lingala", "lingála"},
    {"lo", "Lao", "ພາສາລາວ"},
    {"lt", "Lithuanian", "lietuvių kalba"},
    {"lu", "Luba-Katanga", ""},
    {"lv", "Latvian", "latviešu valoda"},
    {"mg", "Malagasy", "fiteny malagasy"},
    {"mh", "Marshallese", "Kajin M̧ajeļ"},
    {"mi", "Maori", "te reo Māori"},
    {"mk", "Macedonian", "македонски јазик"},
    {"ml", "Malayalam", "മലയാളം"},
    {"mn", "Mongolian", "монгол хэл"},
    {"mo", "Moldavian", "лимба молдовеняскэ"},
    {"mr", "Marathi", "मराठी"},
    {"ms", "Malay", "bahasa Melayu"},
    {"mt", "Maltese", "Malti"},
    {"my", "Burmese", "မြန်မာဘာသာ"},
    {"na", "Nauru", "Dorerin Naoero"},
    {"nb", "Norwegian Bokmal", "Norsk bokmål"},
    {"nd", "North Ndebele", "isiNdebele"},
    {"ne", "Nepali", "नेपाली"},
    {"ng", "Ndonga", "Oshindonga"},
    {"nl", "Dutch", "Nederlands"},
    {"nn", "Norwegian Nynorsk", "Norsk nynorsk"},
    {"no", "Norwegian", "Norsk"},
    {"nr", "South Ndebele", "isiNdebele"},
    {"nv", "Navajo", "Diné bizaad"},
    {"ny", "Chichewa", "chiCheŵa"},
    {"oc", "Occitan", "occitan"},
    {"oj", "Ojibwa", "ᐊᓂᔑᓈᐯᒧᐎᓐ"},
    {"om", "Oromo", "Afaan Oromoo"},
    {"or", "Oriya", "ଓଡ଼ିଆ"},
    {"os", "Ossetian", "ирон ӕвзаг"},
    {"pa", "Panjabi", "ਪੰਜਾਬੀ"},
    {"pi", "Pali", "पालि"},
    {"pl", "Polish", "polski"},
    {"ps", "Pashto", RLE "پښتو"},
    {"pt", "Portuguese", "português"},
    {"qu", "Quechua", "Runa Simi"},
    {"rm", "Romansh", "rumantsch grischun"},
    {"rn", "Rundi", "Ikirundi"},
    {"ro", "Romanian", "română"},
    {"ru", "Russian", "русский"},
    {"rw", "Kinyarwanda", "Ikinyarwanda"},
    {"sa", "Sanskrit", "संस्कृतम्"},
    {"sc", "Sardinian", "sardu"},
    {"sd", "Sindhi", "सिन्धी"},
    {"se", "Northern Sami", "davvisámegiella"},
    {"sg", "Sango", "yângâ tî sängö"},
    {"sh", "Serbo-Croatian", "srpskohrvatski"},
    {"si", "Sinhala", "සිංහල"},
    {"sk", "Slovak", "slovenčina"},
    {"sl", "Slovenian", "slovenščina"},
    {"sm", "Samoan", "gagana fa'a Samoa"},
    {"sn", "Shona", "chiShona"},
    {"so", "Somali", "Soomaaliga"},
    {"sq", "Albanian", "shqip"},
    {"sr", "Serbian", "српски језик"},
    {"ss", "Swati", "SiSwati"},
    {"st", "Southern Sotho", "Sesotho"},
    {"su", "Sundanese", "Basa Sunda"},
    {"sv", "Swedish", "svenska"},
    {"sw", "Swahili", "Kiswahili"},
    {"ta", "Tamil", "தமிழ்"},
    {"te", "Telugu", "తెలుగు"},
    {"tg", "Tajik", "тоҷикӣ"},
    {"th", "Thai", "ภาษาไทย"},
    {"ti", "Tigrinya", "ትግርኛ"},
    {"tk", "Turkmen", "Türkmençe"},
    {"tl", "Tagalog", "Wikang Tagalog"},
    {"tn", "Tswana", "Setswana"},
    {"to", "Tonga", "lea faka-Tonga"},
    {"tr", "Turkish", "Türkçe"},
    {"ts", "Tsonga", "Xitsonga"},
    {"tt", "Tatar", "татар теле"},
    {"tw", "Twi", "Twi"},
    {"ty", "Tahitian", "reo Tahiti"},
    {"ug", "Uighur", "Uyghurche"},
    {"uk", "Ukrainian", "українська"},
    {"ur", "Urdu", RLE "اردو"},
    {"uz", "Uzbek", "oʻzbekcha"},
    {"ve", "Venda", "Tshivenḓa"},
    {"vi", "Vietnamese", "Tiếng Việt"},
    {"vo", "Volapuek", "Volapük"},
    {"wa", "Walloon", "walon"},
    {"wo", "Wolof", "Wolof"},
    {"xh", "Xhosa", "isiXhosa"},
    {"yi", "Yiddish", RLE "ייִדיש"},
    {"yo", "Yoruba", "Yorùbá"},
    {"za", "Zhuang", "Saɯ cueŋƅ"},
    {"zh", "Chinese", "中文"},
    {"zhs", "Simplified Chinese", "简体中文"},
    {"zht", "Traditional Chinese", "正體中文"},
    {"zu", "Zulu", "isiZulu"},
    {nullptr, nullptr, ""},
};

#undef RLE

// The rows before the terminating one, counted once.
int row_count()
{
    // The lambda runs on the first call and later calls return the stored number. The table is
    // constant, so the number cannot go stale, and a new row needs no count changed by hand.
    static const int count = [] {
        int n = 0;
        // The terminating row is what keeps this loop inside the array. With two rows and the
        // terminator, n passes 0 and 1 and stops at 2, the index of the terminator and the number
        // of real rows.
        while (k_languages[n].code)
            n++;
        return n;
    }();
    return count;
}

// Never returns NULL, so the index functions below use the result without a test. This needs at
// least one real row in the table, as row 0 is the fallback.
const language_row *row_at(int index)
{
    // An index equal to row_count() must be caught too: it is the terminating row, whose NULL code
    // would reach the strcmp in default_code or in a caller. Both -1 and row_count() become 0.
    if (index < 0 || index >= row_count())
        index = 0;
    return &k_languages[index];
}

// Searches from the top and does not depend on the sort order. The whole code must match, case
// included: "zh" does not stop at "zhs", and "EN" or "zh_CN" finds nothing.
const language_row *row_of(const char *code)
{
    // strcmp must not be given a NULL pointer, so this test comes before the loop.
    if (!code)
        return nullptr;
    // The condition looks at row->code before the body compares it, so the terminating row ends
    // the loop and is never passed to strcmp.
    for (const language_row *row = k_languages; row->code; row++)
        if (strcmp(row->code, code) == 0)
            return row;
    return nullptr;
}

} // namespace

extern "C" {

// The upper bound for loops over the index functions, as in qd_intl_init. A loop that runs past it
// gets no error or NULL, just the first row again.
int qd_intl_lang_count(void)
{
    return row_count();
}

const char *qd_intl_lang_code(int index)
{
    return row_at(index)->code;
}

const char *qd_intl_english_name_at(int index)
{
    return row_at(index)->english_name;
}

// The result points into the constant table, with no copy made. For a language without a native
// name it points to an empty text, so a caller that needs something to show has to test the first
// byte.
const char *qd_intl_native_name_at(int index)
{
    return row_at(index)->native_name;
}

// Unlike the index functions, an unknown code does not fall back to the first row: "xx" gives
// NULL, "de" gives "German".
const char *qd_intl_english_name(const char *code)
{
    const language_row *row = row_of(code);
    return row ? row->english_name : nullptr;
}

// Two results mean that there is no name to show: NULL for a code not in the table, such as "xx",
// and "" for a listed language whose name is empty, such as "cu".
const char *qd_intl_native_name(const char *code)
{
    const language_row *row = row_of(code);
    // The name is an array inside the row, so a missing row has to be tested here: reaching
    // through a NULL row is undefined and would not reliably give NULL.
    return row ? row->native_name : nullptr;
}

} // extern "C"
