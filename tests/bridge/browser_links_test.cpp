#include "bridge/browser_links.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quorvel::bridge {
namespace {

TEST(BrowserLinkTest, OnlyLinksThatMeanWhatTheySayReachTheBrowserAsParsed) {
  struct Case {
    const char* text;
    std::optional<std::string> opened;  // what the browser gets; none: refused
  };
  const Case cases[] = {
      {"https://example.com/help", "https://example.com/help"},
      {"HTTPS://EXAMPLE.COM/", "https://EXAMPLE.COM/"},
      {"https://example.com/a%2Fb?q=%20#top", "https://example.com/a%2Fb?q=%20#top"},
      {"https://ex\u00e4mple.com/p\u00e4th", "https://xn--exmple-cua.com/p%C3%A4th"},
      {"https://example.com/a\"b<c>", "https://example.com/a\"b<c>"},
      {"https://example.com:8443/", "https://example.com:8443/"},
      {"https://127.example/", "https://127.example/"},
      {"https://localhost.example/", "https://localhost.example/"},
      {"https://[2001:db8::1]/", "https://[2001:db8::1]/"},
      {"https://10.0.0.1/", "https://10.0.0.1/"},
      {"http://example.com/", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"https:///no-host", std::nullopt},
      {"https:no-host", std::nullopt},
      {"https://example.com/%zz", std::nullopt},
      // What GLib and a browser would read as two different hosts.
      {"https://trusted.example\\@other.example/", std::nullopt},
      // Hosts that GLib writes out as something else: a path, a user part, a port.
      {"https://evil.example\uFF0Fgood.example/", std::nullopt},
      {"https://evil.example%2Fgood.example/", std::nullopt},
      {"https://evil.example%EF%BC%8Fgood.example/", std::nullopt},
      {"https://good.example\uFF20evil.example/", std::nullopt},
      {"https://good.example%40evil.example/", std::nullopt},
      {"https://good.example%3Fevil.example/", std::nullopt},
      {"https://good.example%3A0/", std::nullopt},
      // A user part.
      {"https://user:secret@good.example/", std::nullopt},
      {"https://user@good.example/", std::nullopt},
      {"https://@good.example/", std::nullopt},
      // This computer, under its names and in every form a browser reads an address in.
      {"https://localhost/", std::nullopt},
      {"https://LocalHost./", std::nullopt},
      {"https://printer.localhost/", std::nullopt},
      {"https://127.0.0.1/", std::nullopt},
      {"https://127.1/", std::nullopt},
      {"https://127.255.0.9:8443/", std::nullopt},
      {"https://2130706433/", std::nullopt},
      {"https://0x7f.1/", std::nullopt},
      {"https://0177.0.0.1/", std::nullopt},
      {"https://0/", std::nullopt},
      {"https://0.0.0.0/", std::nullopt},
      {"https://%31%32%37.0.0.1/", std::nullopt},
      {"https://\uFF11\uFF12\uFF17.0.0.1/", std::nullopt},
      {"https://1.2.3.4.5/", std::nullopt},
      {"https://1.256.0.1/", std::nullopt},
      {"https://[::1]/", std::nullopt},
      {"https://[::]/", std::nullopt},
      {"https://[::ffff:127.0.0.1]/", std::nullopt},
      {"https://[::ffff:7f00:1]/", std::nullopt},
      // Port 0.
      {"https://good.example:0/", std::nullopt},
      {"https://good.example:00/", std::nullopt},
      {"https://example.com/a b", std::nullopt},
      {"https://exam ple.com/", std::nullopt},
      {"https://example.com/\tx", std::nullopt},
      {"https://example.com/x\n", std::nullopt},
      {"https://example.com/\u0085", std::nullopt},
      {"https://example.com/\u00a0", std::nullopt},
      {"https://example.com/\u2028", std::nullopt},
      {"https://example.com/\u202egnp.exe", std::nullopt},
      {"https://example.com/\u2066x\u2069", std::nullopt},
      {"https://example.com/\u200ex", std::nullopt},
      {"https://exa\u200bmple.com/", std::nullopt},
      {"not a link", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(browserLink(c.text), c.opened) << c.text;
}

TEST(LaunchPaceTest, AtMostOneLaunchASecondCountingOnlyTheLaunches) {
  struct Step {
    double at;
    bool admitted;
  };
  const Step steps[] = {{0.5, true},   {0.5, false},   {1.2, false}, {1.499, false},
                        {1.5, true},   {2.0, false},   {2.5, true},  {40.0, true}};
  LaunchPace pace;
  for (const auto& step : steps) EXPECT_EQ(pace.admit(step.at), step.admitted) << step.at;
}

}  // namespace
}  // namespace quorvel::bridge
