/*
 * Feeds the parser a listing with awkward quoting and foreign lines, and the boolean test with
 * words on both sides; no uci program is run.
 */
#include "internal/service/uci.h"

#include <gtest/gtest.h>

namespace ketctl::service {
namespace {

TEST(ParseUciShow, QuotesListsBlanksAndGlobsAreTakenLiterally) {
  const std::string text =
      "dhcp.cfg01411c=dnsmasq\n"
      "dhcp.cfg01411c.confdir='/etc/precious x'\n"
      "dhcp.cfg01411c.server='1.1.1.1' '9.9.9.9#53'\n"
      "dhcp.second=dnsmasq\n"
      "dhcp.second.confdir='* x'\n"
      "dhcp.second.note='it'\\''s' 'two\nlines'\n"
      "dhcp.lan=dhcp\n"
      "other.x.y='z'\n"
      "garbage line\n"
      "dhcp.second.disabled='0'\n";
  const auto sections = ParseUciShow("dhcp", text);
  // The sections are cfg01411c, second and lan. The line of package other and the one without an
  // equals sign add nothing.
  ASSERT_EQ(sections.size(), 3u);
  EXPECT_EQ(sections[0].name, "cfg01411c");
  EXPECT_EQ(sections[0].type, "dnsmasq");
  EXPECT_EQ(sections[0].First("confdir"), "/etc/precious x");
  ASSERT_NE(sections[0].Values("server"), nullptr);
  EXPECT_EQ(*sections[0].Values("server"), (std::vector<std::string>{"1.1.1.1", "9.9.9.9#53"}));
  EXPECT_EQ(sections[1].First("confdir"), "* x");
  EXPECT_EQ(*sections[1].Values("note"), (std::vector<std::string>{"it's", "two\nlines"}));
  // This option comes after lan's line and the garbage, yet belongs to second: options go by
  // section name, not by position.
  EXPECT_EQ(sections[1].First("disabled"), "0");
  EXPECT_EQ(sections[2].type, "dhcp");
  EXPECT_EQ(sections[2].Values("confdir"), nullptr);
}

TEST(UciTrue, UciBooleans) {
  for (const char* t : {"1", "on", "true", "yes", "enabled"}) EXPECT_TRUE(UciTrue(t)) << t;
  // Near misses count as false too: another number, and a true word in capitals.
  for (const char* f : {"0", "", "off", "no", "2", "TRUE"}) EXPECT_FALSE(UciTrue(f)) << f;
}

}  // namespace
}  // namespace ketctl::service
