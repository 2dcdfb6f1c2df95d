/*
 * Checks the device facts the backend derives from system files. release_value picks one key's
 * value out of os-release text, read_os_release combines an os-release file with an lsb-release
 * fallback field by field, machine_id trims an id file, and fingerprint_of hashes host, OS name
 * and machine id. ReleaseFiles writes each input under a directory from test::make_temp_dir, so
 * every case points at a real or a missing path. The last tests tie device_fingerprint_hash and
 * host_name to the same helpers on the running machine.
 */
#include "backend/device_facts.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_support.h"

namespace quorin_agent::backend {
namespace {

// The table pins the parsing rules. The key must start the line in exact case, and the first match
// wins. A trailing CR is dropped. Every double quote is removed but single quotes stay, so
// NAME="a"b"" gives ab. Inner and outer spaces are kept. An empty value gives "" while a missing
// key gives nullopt.
TEST(ReleaseValue, FirstLineWithTheKeyQuotesRemoved) {
  struct Case {
    std::string text;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {"NAME=\"Ubuntu\"\nVERSION_ID=\"22.04\"\n", "Ubuntu"},
      {"NAME='Arch Linux'\n", "'Arch Linux'"},
      {"PRETTY_NAME=\"Debian\"\nNAME=Debian GNU/Linux\n", "Debian GNU/Linux"},
      {"NAME=first\nNAME=second\n", "first"},
      {"NAME=\"a\"b\"\"\n", "ab"},
      {"NAME=crlf\r\n", "crlf"},
      {"NAME=no line feed", "no line feed"},
      {"NAME=  spaced  \n", "  spaced  "},
      {"NAME=\n", ""},
      {" NAME=indented\n", std::nullopt},
      {"name=lower\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(release_value(c.text, "NAME="), c.value) << c.text;
  }
}

class ReleaseFiles : public ::testing::Test {
 protected:
  // Binary mode keeps bytes such as \r or \xff in the file as written. The returned path is used
  // through c_str().
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir = test::make_temp_dir("release");
  // Never written, so it always names a file that does not exist.
  std::string missing = dir + "/missing";
};

TEST_F(ReleaseFiles, NameAndVersionFallBackSeparately) {
  const auto os = write("os", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
  const auto os_no_version = write("os2", "NAME=\"Ubuntu\"\n");
  const auto os_invalid = write("os3", "NAME=\xff\n");
  const auto lsb = write("lsb", "DISTRIB_ID=Ubuntu\nDISTRIB_RELEASE=22.04\n");
  const auto lsb_empty = write("lsb2", "OTHER=1\n");
  struct Case {
    std::string os_path;
    std::string lsb_path;
    std::string name;
    std::string version;
  };
  // Name and version fall back independently. os_no_version keeps its own name but takes lsb's
  // release. With no usable lsb value the version defaults to "0" and the name to "unknown".
  const Case cases[] = {
      {os, lsb, "Debian GNU/Linux", "12"},     {os_no_version, lsb, "Ubuntu", "22.04"},
      {os_no_version, missing, "Ubuntu", "0"}, {missing, lsb, "Ubuntu", "22.04"},
      {os_invalid, lsb, "Ubuntu", "22.04"},  // not text: counts as unreadable
      {missing, lsb_empty, "unknown", "0"},    {missing, missing, "unknown", "0"},
  };
  for (const auto& c : cases) {
    const OsRelease r = read_os_release(c.os_path.c_str(), c.lsb_path.c_str());
    EXPECT_EQ(r.name, c.name) << c.os_path << " " << c.lsb_path;
    EXPECT_EQ(r.version, c.version) << c.os_path << " " << c.lsb_path;
  }
}

// Leading and trailing spaces, tabs, CR and LF are stripped, so whitespace-only content gives an
// empty id. A missing file or non-UTF-8 content gives "unknown".
TEST_F(ReleaseFiles, MachineIdTrimmedOrUnknown) {
  EXPECT_EQ(machine_id(write("id1", "0123456789abcdef0123456789abcdef\n").c_str()),
            "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(machine_id(write("id2", " \t abc \r\n").c_str()), "abc");
  EXPECT_EQ(machine_id(write("id3", " \n\n").c_str()), "");
  EXPECT_EQ(machine_id(write("id4", "\xfe\n").c_str()), "unknown");
  EXPECT_EQ(machine_id(missing.c_str()), "unknown");
}

// Fixed expected strings pin the exact byte layout, so any change to the separators or the
// encoding fails here.
TEST(Fingerprint, KnownAnswers) {
  // SHA-256 over host, 0, OS name, 0, machine id; base64url without padding.
  EXPECT_EQ(fingerprint_of("host-a", "Debian GNU/Linux", "0123456789abcdef0123456789abcdef"),
            "pZ_Rk1GVS8YInN9u9qWuFMHCjOmWMC9CDIUhL245PfI");
  EXPECT_EQ(fingerprint_of("h", "unknown", "unknown"),
            "WdRMgO2ryxNbAWo8LUPDSNlPmZOKm9y-Q5uEVzjxzsQ");
  EXPECT_EQ(fingerprint_of("", "", ""), "lqKW0iTyhcZ77pPDD4owkVfw2qNdxbh-QQt4YwoJz8c");
}

TEST(Fingerprint, OfThisMachineUsesItsFacts) {
  const std::string expected =
      fingerprint_of(host_name().value_or("unknown"), read_os_release().name, machine_id());
  EXPECT_EQ(device_fingerprint_hash(), expected);
  // 43 is the unpadded base64url length of a 32-byte digest: 256 bits divided by 6 bits per
  // character is 42.67, rounded up to 43.
  EXPECT_EQ(expected.size(), 43u);
}

TEST(HostName, CutAtZeroByteAndRequiresUtf8) {
  // The (pointer, length) constructor keeps the embedded zero byte, so the cut at the first zero
  // is what gets tested.
  EXPECT_EQ(host_name_from(std::string("box\0junk", 8)), "box");
  EXPECT_EQ(host_name_from("m\xc3\xa4kinen"), "m\xc3\xa4kinen");
  EXPECT_EQ(host_name_from("bad\xff"), std::nullopt);
  // A lone zero byte cuts to an empty name, which is still a value rather than nullopt.
  EXPECT_EQ(host_name_from(std::string("\0", 1)), "");
  ASSERT_TRUE(host_name().has_value());  // the test machine has a UTF-8 host name
}

}  // namespace
}  // namespace quorin_agent::backend
