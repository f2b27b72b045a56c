// A failure is printed as one line, whatever the message it comes from.
#include <gtest/gtest.h>

#include <string>

#include "utils/messages.h"

namespace {

TEST(OneLine, TurnsLineBreaksIntoSpacesAndDropsTrailingSpaces) {
    const struct {
        std::string text;
        std::string line;
    } cases[] = {
        {"plain", "plain"},
        {"", ""},
        {"first\nsecond", "first second"},
        {"dos\r\nline\r\n", "dos  line"},
        {"ends in spaces   \n\n", "ends in spaces"},
        {"\n", ""},
        {"  leading kept", "  leading kept"},
    };
    for (const auto& c : cases) EXPECT_EQ(vesk::detail::oneLine(c.text), c.line) << '"' << c.text << '"';
}

}  // namespace
