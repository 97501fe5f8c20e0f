// The pieces of the text psql reads: what an entry point says about itself,
// names as hex and as psql's escapes, and which steps are checked.
#include "apply/session.h"

#include <gtest/gtest.h>

namespace {

TEST(EntryPointScanTest, ReadsOptOutBackslashAndEndingWords) {
  const struct {
    const char *what;
    std::string text;
    bool outside, backslash, ends;
    bool characteristics = false;
  } cases[] = {
      {"plain SQL", "CREATE TABLE t (x int);\n", false, false, false},
      {"opted out", "-- trelvo: no-transaction\nVACUUM;\n", true, false, false, true},
      {"opted out, no line end", "-- trelvo: no-transaction", true, false, false, true},
      {"a space after the line", "-- trelvo: no-transaction \nVACUUM;\n", false, false, false,
       true},
      {"a carriage return", "-- trelvo: no-transaction\r\nVACUUM;\n", false, false, false, true},
      {"not the first line", "\n-- trelvo: no-transaction\n", false, false, false, true},
      {"a backslash", "SELECT 1 \\gset\n", false, true, false},
      {"COMMIT", "INSERT INTO t VALUES (1);\nCOMMIT;\n", false, false, true},
      {"end in lower case", "begin;\nend;\n", false, false, true},
      {"RollBack", "RollBack;\n", false, false, true},
      {"ABORT", "ABORT;\n", false, false, true},
      {"PREPARE TRANSACTION", "PREPARE TRANSACTION 'x';\n", false, false, true, true},
      {"a word inside a name", "CREATE TABLE weekend (x int);\n", false, false, true},
      {"SET TRANSACTION", "Set Transaction Isolation Level Serializable;\n", false, false, false,
       true},
      {"a setting named after it", "SET default_transaction_isolation = 'serializable';\n", false,
       false, false, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    const EntryPoint e = scan_entry_point(c.text);
    EXPECT_EQ(e.outside, c.outside);
    EXPECT_EQ(e.backslash, c.backslash);
    EXPECT_EQ(e.ends, c.ends);
    EXPECT_EQ(e.characteristics, c.characteristics);
  }
}

TEST(NameEscapeTest, HexCopyTextAndPsqlQuotes) {
  EXPECT_EQ(to_hex("1-a'\\\xff"), "312d61275cff");
  // Each escape COPY's text format writes, and nothing else.
  std::string field = "a\\\\b\\b\\f\\n\\r\\t\\v\x01\xc3\xbc";
  ASSERT_TRUE(from_copy_text(field));
  EXPECT_EQ(field, "a\\b\b\f\n\r\t\v\x01\xc3\xbc");
  field.clear();
  ASSERT_TRUE(from_copy_text(field));
  EXPECT_EQ(field, "");
  for (const char *bad : {"\\N", "\\", "a\\x41", "\\101", "\\."}) {
    SCOPED_TRACE(bad);
    field = bad;
    EXPECT_FALSE(from_copy_text(field));
  }
  // Between the quotes, no byte psql reads as its own or as part of a
  // character of the client encoding.
  EXPECT_EQ(psql_quoted("it's ~/\\:`\n\x7f\xc3\xbc"), "'it\\x27s ~/\\x5c:`\\x0a\\x7f\\xc3\\xbc'");
  EXPECT_EQ(psql_quoted(""), "''");
}

// A step is checked when its entry point could end the transaction: by a
// word, by psql's commands, or by a variable an earlier one with a
// backslash set; never when it runs outside one.
TEST(StepCheckTest, ChecksWhatCouldEndTheTransaction) {
  EntryPoint plain, word, backslash, outside;
  word.ends = true;
  backslash.backslash = true;
  outside.outside = true;
  outside.backslash = true;
  bool tainted = false;
  EXPECT_FALSE(make_step("1-a", plain, tainted).check);
  EXPECT_TRUE(make_step("2-a", word, tainted).check);
  EXPECT_FALSE(tainted);
  EXPECT_FALSE(make_step("3-a", outside, tainted).check);
  EXPECT_TRUE(tainted);
  EXPECT_TRUE(make_step("4-a", plain, tainted).check);
  tainted = false;
  EXPECT_TRUE(make_step("5-a", backslash, tainted).check);
  EXPECT_TRUE(make_step("6-a", plain, tainted).check);
  EXPECT_TRUE(make_step("7-a", plain, tainted).check);
}

}  // namespace
