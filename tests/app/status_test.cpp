// The status table: its words, and the places that show it (--help's list
// of exit statuses, the exit-status table of docs/scripting.md).

#include "core/status.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "cli/options.h"

namespace {

// A file that can't be opened gives an empty string rather than an error, so the caller has to
// check the text for something it must contain.
std::string read_text(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The exit-status paragraph of --help, from its first line to the line
// before "See device-setup(1).".
std::string exit_list(void)
{
    std::string help = cli::help_text();
    size_t start = help.find("Exit status");
    size_t end = help.find("See device-setup(1).");
    // Stops just before the end marker, so the newline that closes the list stays in the result.
    return help.substr(start, end - start);
}

TEST(StatusTable, WordsAreUniqueAndLeadBackToTheirStatus)
{
    size_t count = 0;
    const setup_status_row *rows = setup_status_rows(&count);
    // An empty table would pass the loop below without checking a single row.
    ASSERT_GT(count, 0u);
    std::set<int> numbers;
    std::set<std::string> words;
    for (size_t i = 0; i < count; i++) {
        SCOPED_TRACE(rows[i].number);
        EXPECT_TRUE(numbers.insert(rows[i].number).second);
        // Compares pointers, not characters: the lookup has to hand back the table's own string,
        // and null for a row without a word.
        EXPECT_EQ(setup_status_word(rows[i].number), rows[i].word);
        if (!rows[i].word)
            continue;
        EXPECT_TRUE(words.insert(rows[i].word).second);
        EXPECT_EQ(setup_status_of_word(rows[i].word), rows[i].number);
    }
}

TEST(StatusTable, NumbersWithoutAWord)
{
    struct { int status; } cases[] = {{SETUP_STATUS_OK}, {SETUP_STATUS_BATCH_FAILED},
                                      {SETUP_STATUS_WOULD_CHANGE}, {-1}, {999}};
    for (const auto &c : cases)
        EXPECT_EQ(setup_status_word(c.status), nullptr) << c.status;
    EXPECT_EQ(setup_status_of_word("no_such_word"), -1);
    EXPECT_EQ(setup_status_of_word(nullptr), -1);
}

// --help's list as the manual page and the scripts that read it know it.
TEST(StatusTable, HelpListsTheStatusesAsBefore)
{
    // An exact match, line breaks included, so even rewrapping the same words fails here.
    EXPECT_EQ(exit_list(),
        "Exit status (with any option from --interface on): 0 success, 1 internal\n"
        "error, 2 usage, 3 no answer, 4 authentication failed, 5 permission denied,\n"
        "6 parameter error, 7 other device error, 8 not a setup device, 9 --verify\n"
        "mismatch, 10 a batch row failed, 11 a --dry-run row would change,\n"
        "12 the IP address is in use, 13 no answer to the password sent to the\n"
        "device alone (see --broadcast), 14 more than one station answers for the\n"
        "device, 15 the device was not heard on the wire, 16 too many devices heard\n"
        "to note them all, 17 addresses not in effect (the device's mode is dhcp or\n"
        "bootp), 18 no permission for the USB node, 19 too few addresses free in\n"
        "the range, 130/143/141 a batch or watch interrupted.\n");
}

// Every row reaches --help (a number beside its phrase, the lines at most
// 74 characters) and the exit-status table of the scripting guide.
TEST(StatusTable, EveryRowIsInHelpAndInTheGuide)
{
    std::string list = exit_list();
    std::string flat = list;
    // A phrase may wrap in --help: "1 internal\nerror," has to be found as "1 internal error,".
    // The unflattened list is kept for the line lengths.
    for (char &c : flat)
        if (c == '\n')
            c = ' ';
    std::istringstream lines(list);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 74u) << line;
    std::string guide = read_text(std::string(QD_SOURCE_DIR) + "/docs/scripting.md");
    // Stops here if the guide could not be read, instead of reporting its first row as missing.
    ASSERT_NE(guide.find("## Exit status"), std::string::npos);
    size_t count = 0;
    const setup_status_row *rows = setup_status_rows(&count);
    for (size_t i = 0; i < count; i++) {
        std::string number = std::to_string(rows[i].number);
        std::string help = rows[i].help;
        // The two bytes are a UTF-8 no-break space, which a row's phrase may hold where --help is
        // searched for a plain space.
        for (size_t at; (at = help.find("\302\240")) != std::string::npos;)
            help.replace(at, 2, " ");
        // The leading space keeps 1 from matching inside 11, and the comma makes the phrase match
        // to its end.
        EXPECT_NE(flat.find(" " + number + " " + help + ","), std::string::npos)
            << number << " " << help;
        // The newline ties the number to the first column of a table row.
        std::string row = "\n| " + number + " | ";
        size_t at = guide.find(row);
        // Has to end the test: the substr below would otherwise cut from a position that was never
        // found.
        ASSERT_NE(at, std::string::npos) << number;
        std::string line = guide.substr(at + 1, guide.find('\n', at + 1) - at - 1);
        // The last cell of the row: the word in backquotes, or a dash for a status without one.
        std::string word = rows[i].word ? "`" + std::string(rows[i].word) + "` |" : "- |";
        EXPECT_EQ(line.substr(line.size() - word.size()), word) << line;
    }
}

} // namespace
