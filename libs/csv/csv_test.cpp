#include "libs/csv/csv.h"

#include <gtest/gtest.h>

namespace orvalo::csv {
namespace {

TEST(CsvTest, TextFields) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"", ""},
           {"a,b", "\"a,b\""},
           {"say \"hi\"", "\"say \"\"hi\"\"\""},
           {"two\nlines", "\"two\r\nlines\""},
           {" leading", "\" leading\""},
           {"\xC2\xA0nbsp", "\"\xC2\xA0nbsp\""},
           {"\\.", "\"\\.\""},
           // What a spreadsheet would run as a formula or command.
           {"=HYPERLINK(\"http://evil\")", "\"'=HYPERLINK(\"\"http://evil\"\")\""},
           {"+1+2", "'+1+2"},
           {"-2+3", "'-2+3"},
           {"@SUM(A1)", "'@SUM(A1)"},
           {"\tcmd", "'\tcmd"},
           {"\rcmd", "\"'cmd\""},
           {"=a,b", "\"'=a,b\""},
           // Only the first character matters.
           {"a=b", "a=b"},
           {"e-mail", "e-mail"},
       }) {
    EXPECT_EQ(Field(c.in), c.want) << c.in;
  }
}

TEST(CsvTest, RowsKeepNumbersAsNumbers) {
  std::string out;
  AppendRow(out, {"Name", "Laps", "Gap"});
  AppendRow(out, {"-Ann", int64_t{-3}, -1.5});
  AppendRow(out, {"Bo", 12, 0.25});
  EXPECT_EQ(out, "Name,Laps,Gap\r\n'-Ann,-3,-1.5\r\nBo,12,0.25\r\n");
  std::string empty;
  AppendRow(empty, std::vector<Cell>{});
  EXPECT_EQ(empty, "\r\n");
}

}  // namespace
}  // namespace orvalo::csv
