// The language table: its rows, the names in them, and the lookups.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "qd_intl.h"

namespace {

// The codes in the order the table must hold them.
const char k_codes[] =
    "aa ab ae af ak am an ar as av ay az ba be bg bh bi bm bn bo br bs ca ce "
    "ch co cr cs cu cv cy da de dv dz ee el en eo es et eu fa ff fi fj fo fr "
    "fy ga gd gl gn gu gv ha he hi ho hr ht hu hy hz ia id ie ig ii ik io is "
    "it iu ja jv ka kg ki kj kk kl km kn ko kr ks ku kv kw ky la lb lg li ln "
    "lo lt lu lv mg mh mi mk ml mn mo mr ms mt my na nb nd ne ng nl nn no nr "
    "nv ny oc oj om or os pa pi pl ps pt qu rm rn ro ru rw sa sc sd se sg sh "
    "si sk sl sm sn so sq sr ss st su sv sw ta te tg th ti tk tl tn to tr ts "
    "tt tw ty ug uk ur uz ve vi vo wa wo xh yi yo za zh zhs zht zu";

// Encoded in UTF-8 this is the three bytes E2 80 AB, which is why FixedRowsAreExact compares the
// first three bytes of a name.
const uint32_t k_rle = 0x202B;  // RIGHT-TO-LEFT EMBEDDING

// Strict UTF-8 decoding (no overlong forms, no surrogates, nothing above
// U+10FFFF).  False when text is not valid UTF-8.
bool Decode(const char *text, std::vector<uint32_t> *out)
{
    const auto *s = reinterpret_cast<const unsigned char *>(text);
    // The terminating NUL ends the loop, so an empty text decodes successfully to no characters at
    // all.
    while (*s) {
        uint32_t c = *s++;
        int more;
        uint32_t min;
        if (c < 0x80) {
            // more is the number of continuation bytes still to read, and min the smallest code
            // point that needs a sequence of this length. The pair C0 80 decodes to 0, below its
            // min of 0x80, and is refused further down as overlong.
            more = 0, min = 0;
        } else if ((c & 0xE0) == 0xC0) {
            more = 1, min = 0x80, c &= 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2, min = 0x800, c &= 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3, min = 0x10000, c &= 0x07;
        } else {
            // A continuation byte (80 to BF) where a character should start, or a lead byte from
            // F8 up, ends here.
            return false;
        }
        for (int i = 0; i < more; i++) {
            // A sequence cut short by the end of the text fails here too: the NUL is not of the
            // form 10xxxxxx, so the loop never reads past it.
            if ((*s & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits. For E2 80 AB, c goes from 0x02 to 0x80 and
            // then to 0x202B.
            c = (c << 6) | (*s++ & 0x3F);
        }
        // The bit patterns alone do not bound the value: F4 90 80 80 is well formed but gives
        // 0x110000, just past the Unicode limit.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            return false;
        // Characters are appended without clearing out first, so callers pass an empty vector.
        // After a failure it still holds whatever was decoded before the bad sequence.
        out->push_back(c);
    }
    return true;
}

// Both ends are inclusive, as InScript compares them.
struct Range {
    uint32_t first, last;
};

// The blocks of each script a native name may draw its letters from.
const std::map<std::string, std::vector<Range>> k_scripts = {
    {"Latin", {{'A', 'Z'}, {'a', 'z'}, {0x00C0, 0x024F}, {0x0250, 0x02AF},
               {0x02B0, 0x02FF}, {0x0300, 0x036F}, {0x1E00, 0x1EFF}}},
    {"Cyrillic", {{0x0400, 0x052F}}},
    {"Greek", {{0x0370, 0x03FF}}},
    {"Armenian", {{0x0530, 0x058F}}},
    {"Hebrew", {{0x0590, 0x05FF}}},
    {"Arabic", {{0x0600, 0x06FF}}},
    {"Thaana", {{0x0780, 0x07BF}}},
    {"Devanagari", {{0x0900, 0x097F}}},
    {"Bengali", {{0x0980, 0x09FF}}},
    {"Gurmukhi", {{0x0A00, 0x0A7F}}},
    {"Gujarati", {{0x0A80, 0x0AFF}}},
    {"Oriya", {{0x0B00, 0x0B7F}}},
    {"Tamil", {{0x0B80, 0x0BFF}}},
    {"Telugu", {{0x0C00, 0x0C7F}}},
    {"Kannada", {{0x0C80, 0x0CFF}}},
    {"Malayalam", {{0x0D00, 0x0D7F}}},
    {"Sinhala", {{0x0D80, 0x0DFF}}},
    {"Thai", {{0x0E00, 0x0E7F}}},
    {"Lao", {{0x0E80, 0x0EFF}}},
    {"Tibetan", {{0x0F00, 0x0FFF}}},
    {"Myanmar", {{0x1000, 0x109F}}},
    {"Georgian", {{0x10A0, 0x10FF}}},
    {"Ethiopic", {{0x1200, 0x137F}}},
    {"Syllabics", {{0x1400, 0x167F}}},
    {"Khmer", {{0x1780, 0x17FF}}},
    {"Han", {{0x4E00, 0x9FFF}}},
    {"Yi", {{0xA000, 0xA4CF}}},
    {"Avestan", {{0x10B00, 0x10B3F}}},
    {"Hangul", {{0xAC00, 0xD7AF}}},
};

// Each code's script; codes not listed are written in Latin letters.
const std::map<std::string, std::string> k_script_of = [] {
    // Each group name must be a key of k_scripts, because the native name test looks it up with
    // at(), which throws on an unknown key. A code listed in two groups would silently keep the
    // later one.
    const std::vector<std::pair<std::string, std::string>> groups = {
        {"Cyrillic", "ab av ba be bg ce cv kk kv ky mk mn mo os ru sr tg tt uk"},
        {"Greek", "el"}, {"Armenian", "hy"}, {"Hebrew", "he yi"},
        {"Arabic", "ar fa ha ps ur"}, {"Thaana", "dv"},
        {"Devanagari", "bh hi ks mr ne pi sa sd"}, {"Bengali", "as bn"},
        {"Gurmukhi", "pa"}, {"Gujarati", "gu"}, {"Oriya", "or"},
        {"Tamil", "ta"}, {"Telugu", "te"}, {"Kannada", "kn"},
        {"Malayalam", "ml"}, {"Sinhala", "si"}, {"Thai", "th"},
        {"Lao", "lo"}, {"Tibetan", "bo dz"}, {"Myanmar", "my"},
        {"Georgian", "ka"}, {"Ethiopic", "am ti"},
        {"Syllabics", "cr iu oj"}, {"Khmer", "km"}, {"Hangul", "ko"},
        {"Han", "ja zh zhs zht"}, {"Yi", "ii"}, {"Avestan", "ae"},
    };
    std::map<std::string, std::string> m;
    for (const auto &g : groups) {
        std::istringstream codes(g.second);
        for (std::string code; codes >> code;)
            m[code] = g.first;
    }
    return m;
}();

// These are the codes of the Arabic, Hebrew and Thaana groups in k_script_of. The test checks the
// mark in both directions, so a code missing here fails as surely as one too many.
const std::set<std::string> k_right_to_left = {"ar", "dv", "fa", "ha",
                                            "he", "ps", "ur", "yi"};

bool InScript(uint32_t c, const std::vector<Range> &ranges)
{
    for (const Range &r : ranges)
        if (c >= r.first && c <= r.last)
            return true;
    return false;
}

// Used in failure messages only. %04X pads to four digits but does not cut longer values, so 0x69
// gives U+0069 and 0x10B00 gives U+10B00.
std::string Hex(uint32_t c)
{
    char buf[16];
    snprintf(buf, sizeof buf, "U+%04X", c);
    return buf;
}

TEST(LanguageTable, HoldsTheCodesInOrder)
{
    std::vector<std::string> expected;
    std::istringstream in(k_codes);
    for (std::string code; in >> code;)
        expected.push_back(code);
    // Checks the expected list itself first, so that a slip in editing k_codes is not mistaken for
    // a fault in the table.
    ASSERT_EQ(expected.size(), 188u);

    // The count has to be right before rows are compared, since an index past the end yields row
    // zero instead of an error.
    ASSERT_EQ(qd_intl_lang_count(), 188);
    std::vector<std::string> actual;
    for (int i = 0; i < qd_intl_lang_count(); i++) {
        // Fatal, because building a std::string from a null pointer is undefined.
        ASSERT_NE(qd_intl_lang_code(i), nullptr) << "row " << i;
        actual.push_back(qd_intl_lang_code(i));
    }
    EXPECT_EQ(actual, expected);

    // Sorted strictly in ASCII order, so every code is there once.
    for (int i = 1; i < qd_intl_lang_count(); i++)
        EXPECT_LT(strcmp(qd_intl_lang_code(i - 1), qd_intl_lang_code(i)), 0)
            << qd_intl_lang_code(i - 1) << " before " << qd_intl_lang_code(i);
}

TEST(LanguageTable, EnglishNamesArePlainAscii)
{
    for (int i = 0; i < qd_intl_lang_count(); i++) {
        const char *code = qd_intl_lang_code(i);
        const char *name = qd_intl_english_name_at(i);
        ASSERT_NE(name, nullptr) << code;
        // Must stay fatal: for an empty name, strlen(name) - 1 below would wrap round and index
        // far outside the text.
        ASSERT_NE(name[0], '\0') << code;
        EXPECT_NE(name[0], ' ') << code;
        EXPECT_NE(name[strlen(name) - 1], ' ') << code;
        // Works whether plain char is signed or not: a byte from 0x80 up is either negative and
        // fails the lower bound, or too large and fails the upper one.
        for (const char *p = name; *p; p++)
            EXPECT_TRUE(*p >= 0x20 && *p < 0x7F)
                << code << ": byte " << (p - name) << " of \"" << name << "\"";
    }
}

TEST(LanguageTable, NativeNamesAreShortUtf8InTheirOwnScript)
{
    for (int i = 0; i < qd_intl_lang_count(); i++) {
        const std::string code = qd_intl_lang_code(i);
        const char *name = qd_intl_native_name_at(i);
        ASSERT_NE(name, nullptr) << code;
        SCOPED_TRACE(code + " \"" + name + "\"");

        // At most 35 bytes, and the rest of the 36-byte field is zero.
        size_t length = strlen(name);
        // The limit counts bytes, not characters, so a Cyrillic name has room for only about half
        // as many letters as a Latin one.
        EXPECT_LE(length, 35u);
        for (size_t k = length; k < 36; k++)
            EXPECT_EQ(name[k], '\0') << "padding byte " << k;

        std::vector<uint32_t> chars;
        ASSERT_TRUE(Decode(name, &chars)) << "not valid UTF-8";
        // These two rows have no native name. They must leave the loop here, since the checks
        // below read chars[0].
        if (code == "cu" || code == "lu") {
            EXPECT_TRUE(chars.empty());
            continue;
        }
        ASSERT_FALSE(chars.empty()) << "empty native name";

        // Exactly the right-to-left languages open with the embedding mark.
        bool rtl = k_right_to_left.count(code) != 0;
        EXPECT_EQ(chars[0] == k_rle, rtl);
        // The mark belongs to none of the script ranges, so it is stepped over before the letters
        // are checked.
        size_t first = rtl && chars[0] == k_rle ? 1 : 0;

        auto script = k_script_of.count(code) ? k_script_of.at(code) : "Latin";
        const auto &ranges = k_scripts.at(script);
        int letters = 0;
        for (size_t k = first; k < chars.size(); k++) {
            uint32_t c = chars[k];
            // Only these three separators are allowed in every script. Any other character has to
            // lie in the script's own ranges.
            if (c == ' ' || c == '\'' || c == '-')
                continue;
            // Catches look-alikes from another script (a Latin "i" in a
            // Cyrillic word) as well as names in the wrong script.
            EXPECT_TRUE(InScript(c, ranges))
                << Hex(c) << " at " << k << " is not " << script;
            letters++;
        }
        // A name made up of separators alone, or of the mark alone, would pass the loop without a
        // single check.
        EXPECT_GT(letters, 0);
    }
}

// A null native means that only the leading mark is checked, whereas "" demands that the native
// name be empty.
struct FixedRow {
    const char *code;
    const char *english;
    const char *native;
};

// The rows whose names are given exactly.
const FixedRow k_fixed_rows[] = {
    {"aa", "Afar", "Afaraf"},
    {"de", "German", "Deutsch"},
    {"en", "English", "English"},
    {"nb", "Norwegian Bokmal", "Norsk bokm\u00e5l"},
    {"vo", "Volapuek", "Volap\u00fck"},
    {"mo", "Moldavian",
     "\u043b\u0438\u043c\u0431\u0430 \u043c\u043e\u043b\u0434\u043e\u0432"
     "\u0435\u043d\u044f\u0441\u043a\u044d"},
    {"cu", "Church Slavic", ""},
    {"lu", "Luba-Katanga", ""},
    {"ar", "Arabic", nullptr},
    {"dv", "Divehi", nullptr},
    {"fa", "Persian", nullptr},
    {"ha", "Hausa", nullptr},
    {"he", "Hebrew", nullptr},
    {"ps", "Pashto", nullptr},
    {"ur", "Urdu", nullptr},
    {"yi", "Yiddish", nullptr},
    {"zhs", "Simplified Chinese", "\u7b80\u4f53\u4e2d\u6587"},
    {"zht", "Traditional Chinese", "\u6b63\u9ad4\u4e2d\u6587"},
};

TEST(LanguageTable, FixedRowsAreExact)
{
    for (const FixedRow &row : k_fixed_rows) {
        SCOPED_TRACE(row.code);
        EXPECT_STREQ(qd_intl_english_name(row.code), row.english);
        const char *native = qd_intl_native_name(row.code);
        ASSERT_NE(native, nullptr);
        if (row.native)
            EXPECT_STREQ(native, row.native);
        else  // right to left: the embedding mark, then the name
            EXPECT_EQ(std::string(native, 3), "\u202B");
    }
    // The longest case the field allows: 17 Cyrillic letters of two bytes each and one space make
    // 35, leaving one byte for the terminator.
    EXPECT_EQ(strlen(qd_intl_native_name("mo")), 35u);
    EXPECT_STREQ(qd_intl_lang_code(0), "aa");
    EXPECT_STREQ(qd_intl_lang_code(187), "zu");
}

TEST(LanguageTable, IndexOutsideTheTableSelectsRowZero)
{
    // 188 is the first index past the end, and the extremes catch a bounds check that overflows or
    // tests only one side.
    for (int index : {188, 189, -1, -188, INT_MAX, INT_MIN}) {
        SCOPED_TRACE(index);
        EXPECT_STREQ(qd_intl_lang_code(index), "aa");
        EXPECT_STREQ(qd_intl_english_name_at(index), "Afar");
        EXPECT_EQ(qd_intl_native_name_at(index), qd_intl_native_name_at(0));
    }
    // The last row and row one show that the fallback does not swallow valid indexes.
    EXPECT_STREQ(qd_intl_english_name_at(187), "Zulu");
    EXPECT_STREQ(qd_intl_english_name_at(1), "Abkhazian");
}

TEST(LanguageTable, LookupByCode)
{
    // Unlike access by index, a lookup by code has no fallback row: an unknown code must give NULL
    // from both functions. Prefixes, a trailing blank and upper case count as unknown, so the
    // match has to be exact.
    struct Case {
        const char *code;
        const char *english;  // NULL: no such row
        const char *native;
    } cases[] = {
        {"en", "English", "English"},
        {"de", "German", "Deutsch"},
        {"zh", "Chinese", "\u4e2d\u6587"},   // not the zhs/zht rows
        {"zhs", "Simplified Chinese", "\u7b80\u4f53\u4e2d\u6587"},
        {"zu", "Zulu", "isiZulu"},           // the last row
        {"cu", "Church Slavic", ""},         // empty, not NULL
        {"xx", nullptr, nullptr},
        {"", nullptr, nullptr},
        {"EN", nullptr, nullptr},            // codes are lower case
        {"en ", nullptr, nullptr},
        {"z", nullptr, nullptr},
        {"zhx", nullptr, nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.code ? c.code : "(null)");
        if (c.english) {
            EXPECT_STREQ(qd_intl_english_name(c.code), c.english);
            // Separates a row with an empty native name, such as cu, from a code that has no row.
            ASSERT_NE(qd_intl_native_name(c.code), nullptr);
            EXPECT_STREQ(qd_intl_native_name(c.code), c.native);
        } else {
            EXPECT_EQ(qd_intl_english_name(c.code), nullptr);
            EXPECT_EQ(qd_intl_native_name(c.code), nullptr);
        }
    }
}

TEST(LanguageTable, LookupsReturnTheRowsOwnTexts)
{
    // The native name is the row's inline field, so by code and by index
    // give the same address; the same holds for the English name.
    for (int i = 0; i < qd_intl_lang_count(); i++) {
        // Looking up through a copy shows that codes are matched by their text, not by the address
        // of the table's own string.
        std::string code = qd_intl_lang_code(i);  // a copy, to look up by
        SCOPED_TRACE(code);
        // EXPECT_EQ on two char pointers compares addresses, so an equal text stored elsewhere
        // would fail.
        EXPECT_EQ(qd_intl_native_name(code.c_str()), qd_intl_native_name_at(i));
        EXPECT_EQ(qd_intl_english_name(code.c_str()),
                  qd_intl_english_name_at(i));
    }
}

} // namespace
