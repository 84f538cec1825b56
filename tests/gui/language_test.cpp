// The window in five languages, started as its users start it (LANG,
// with the locales the build compiled, LOCPATH): the status line, a
// dialog of the form's checks, the question before a setup of another
// device, the help and information windows, each in the language.
// With QD_GUI_SHOTS naming a folder, every step leaves a screenshot
// there (LANG-...ppm) for a person to look at: Japanese and Chinese must
// show their glyphs, not boxes.
#include <ostream>
#include <string>
#include <vector>

#include "gui_harness.h"

namespace {

struct Language {
    const char *name;      // the test's name
    const char *lang;      // LANG
    const char *ready;     // " Status: Ready"
    const char *looking;   // " Status: Looking for devices ..."
    const char *too_short; // the dialog of a new password of 3 characters
    const char *ask_start; // the question's first words
    const char *help_title;
};

const Language k_languages[] = {
    {"English", "C", " Status: Ready", " Status: Looking for devices ...",
     "New super user password: password to short. Minimal length is 4 characters.",
     "The form holds the values read from ", "Device Setup Info"},
    {"German", "de_DE.UTF-8", " Status: Bereit", " Status: Suche nach Geräten ...",
     "Neues Passwort: Passwort zu kurz. Die Mindestlänge ist 4 Zeichen.",
     "Das Formular enthält die von ", "Device Setup – Hilfe"},
    {"French", "fr_FR.UTF-8", " État : prêt", " État : recherche des appareils ...",
     "Nouveau mot de passe : mot de passe trop court. La longueur minimale est de 4 caractères.",
     "Le formulaire contient les valeurs lues sur ", "Device Setup – Aide"},
    {"Spanish", "es_ES.UTF-8", " Estado: listo", " Estado: buscando dispositivos ...",
     "Nueva contraseña: contraseña demasiado corta. La longitud mínima es de 4 caracteres.",
     "El formulario contiene los valores leídos de ", "Device Setup – Ayuda"},
    {"Japanese", "ja_JP.UTF-8", " 状態: 準備完了", " 状態: デバイスを検索中 ...",
     "新しいパスワード: パスワードが短すぎます。4 文字以上にしてください。",
     "フォームの値は ", "Device Setup ヘルプ"},
    {"Chinese", "zh_CN.UTF-8", " 状态：就绪", " 状态：正在查找设备 ...",
     "新的超级用户密码：密码太短。最短为 4 个字符。",
     "表单中的值读自 ", "Device Setup 帮助"},
};

void PrintTo(const Language &l, std::ostream *os)
{
    *os << l.name;
}

class LanguageTest : public GuiTest,
                     public ::testing::WithParamInterface<Language> {};

TEST_P(LanguageTest, TheWindowSpeaksTheLanguage)
{
    const Language &l = GetParam();
    start_sim({"mac=02:00:00:42:4c:11,supw=tovu", "mac=02:00:00:42:4c:12,supw=tovu"});
    start_app({std::string("LANG=") + l.lang, std::string("LOCPATH=") + QD_TEST_LOCALES,
               "LANGUAGE=", "LC_ALL=", "LC_MESSAGES="});
    wait_trace("status", 2);
    std::vector<std::string> status = trace("status");
    ASSERT_GE(status.size(), 2u);
    EXPECT_EQ(status[0], l.looking);
    EXPECT_EQ(status[1], l.ready);
    screenshot("main");

    // A check of the form: its dialog names the field by its label.
    fill(spot::new_password, "abc");
    fill(spot::confirm_password, "abc");
    click(spot::setup);
    EXPECT_EQ(answer_dialog("alert", 1), l.too_short);
    fill(spot::new_password, "");
    fill(spot::confirm_password, "");

    // The question before a setup of another device than the form's:
    // its text and its buttons (Escape: Cancel).
    fill(spot::login, "super");
    fill(spot::password, "tovu");
    click(spot::query);
    wait_trace("form", 1);
    pick(spot::mac_choice, 1);
    click(spot::setup);
    std::string question = answer_dialog("ask", 1, "Escape");
    EXPECT_EQ(question.compare(0, strlen(l.ask_start), l.ask_start), 0) << question;
    EXPECT_TRUE(sim_requests(1).empty()) << "the setup went out";

    click(spot::help);
    XWindowId help = wait_named(l.help_title);
    EXPECT_NE(help, 0u);
    screenshot("help");
    click(help, spot::help_back);
    wait_unmapped(help);

    click(spot::info_help);
    XWindowId info = wait_toplevel(459, 309);
    screenshot("info");
    click(info, spot::info_back);
    wait_unmapped(info);
}

INSTANTIATE_TEST_SUITE_P(Languages, LanguageTest, ::testing::ValuesIn(k_languages),
                         [](const ::testing::TestParamInfo<Language> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
