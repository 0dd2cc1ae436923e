/*
 * Checks how WebFiles turns an address into a status, a body and headers. Before each test that
 * uses it, the fixture fills two temporary folders: root is handed to WebFiles, while outside is
 * linked from it by one symbolic link. A table of addresses is run through both answer() and
 * canServe(), which may differ for the same address. The other tests cover the policy text, the
 * page given without a folder, and the type chosen for an extension.
 */
#include "bridge/web_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/test_files.h"

namespace quorvel::bridge {
namespace {

using quorvel::testing::TempDir;
using quorvel::testing::writeFile;

constexpr const char* kJS = "text/javascript; charset=utf-8";
constexpr const char* kHTML = "text/html; charset=utf-8";
constexpr const char* kText = "text/plain; charset=utf-8";
// Both the content of icon.svg and the body expected back, so the image must arrive unchanged,
// with its script still in it.
constexpr const char* kSVG = R"(<svg xmlns="http://www.w3.org/2000/svg"><script>fetch('https://example.com/')</script></svg>)";

class WebFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(root / "index.html", "<p>index</p>");
    writeFile(root / "app.js", "js();");
    writeFile(root / "style.css", "p{}");
    writeFile(root / "data.JSON", "{}");
    writeFile(root / "README", "readme");
    writeFile(root / "icon.svg", kSVG);
    writeFile(root / "page.svg.html", "<p>page</p>");
    writeFile(root / "a b.html", "<p>space</p>");
    writeFile(root / "sub/index.html", "<p>sub</p>");
    writeFile(root / "sub/.hidden.js", "hidden();");
    writeFile(root / ".well-known/x", "x");
    writeFile(outside / "secret.txt", "secret");
    ASSERT_EQ(symlink((outside / "secret.txt").c_str(), (root / "link-out.js").c_str()), 0);
    // A relative target is resolved from the link's own folder, so this one stays inside root. The
    // two extensions differ so that the type shows which name decided it.
    ASSERT_EQ(symlink("app.js", (root / "link-in.txt").c_str()), 0);
    // Opening a pipe for reading normally blocks until a writer comes, and none does here, so code
    // that simply opened it would hang instead of answering 404.
    ASSERT_EQ(mkfifo((root / "pipe.js").c_str(), 0600), 0);
  }

  TempDir outside;
  TempDir root;
};

TEST_F(WebFilesTest, AnswersEveryAddressFromInsideTheFolderOnly) {
  struct Case {
    const char* url;
    int status;
    const char* type;
    const char* body;
  };
  // Some 404 rows would reach a real file if followed: sub/../index.html leads to index.html, and
  // app.js%00.txt cut at its zero byte is app.js. There the address itself has to be refused.
  // Extra slashes, as in //app.js/, and another letter case in the scheme or host are accepted.
  const Case cases[] = {
      {"quorvel://app/", 200, kHTML, "<p>index</p>"},
      {"quorvel://app", 200, kHTML, "<p>index</p>"},
      {"quorvel://APP/index.html", 200, kHTML, "<p>index</p>"},
      {"QUORVEL://app//app.js/", 200, kJS, "js();"},
      {"quorvel://app/a%20b.html", 200, kHTML, "<p>space</p>"},
      {"quorvel://app/sub/index.html", 200, kHTML, "<p>sub</p>"},
      {"quorvel://app/data.JSON", 200, "application/json; charset=utf-8", "{}"},
      {"quorvel://app/README", 200, "application/octet-stream", "readme"},
      {"quorvel://app/style.css", 200, "text/css; charset=utf-8", "p{}"},
      {"quorvel://app/icon.svg", 200, "image/svg+xml", kSVG},
      {"quorvel://app/page.svg.html", 200, kHTML, "<p>page</p>"},
      {"quorvel://app/link-in.txt", 200, kJS, "js();"},  // the type of the file it leads to
      {"quorvel://app/sub/", 404, kText, "Not Found"},    // a folder, even with an index.html
      {"quorvel://app/sub/../index.html", 404, kText, "Not Found"},
      {"quorvel://app/%2E%2E/secret.txt", 404, kText, "Not Found"},
      {"quorvel://app/.well-known/x", 404, kText, "Not Found"},
      {"quorvel://app/sub/.hidden.js", 404, kText, "Not Found"},
      {"quorvel://app/sub%5Cindex.html", 404, kText, "Not Found"},
      {"quorvel://app/app.js%00.txt", 404, kText, "Not Found"},
      {"quorvel://app/link-out.js", 404, kText, "Not Found"},
      {"quorvel://app/pipe.js", 404, kText, "Not Found"},
      {"quorvel://app/missing.js", 404, kText, "Not Found"},
      {"quorvel://other/index.html", 404, kText, "Not Found"},
      {"https://app/index.html", 404, kText, "Not Found"},
      {"quorvel:index.html", 404, kText, "Not Found"},
  };
  const WebFiles files(root.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto answer = files.answer(c.url);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    ASSERT_TRUE(answer.header("Content-Type"));
    EXPECT_EQ(*answer.header("Content-Type"), c.type);
    EXPECT_EQ(*answer.header("Content-Length"), std::to_string(answer.body.size()));
    EXPECT_EQ(*answer.header("Cache-Control"), "no-store");
    EXPECT_EQ(*answer.header("Access-Control-Allow-Origin"), "*");
    // Whatever is served runs under the policy: an SVG or a worker script can hold scripts too.
    const std::string* policy = answer.header("Content-Security-Policy");
    ASSERT_TRUE(policy);
    EXPECT_EQ(*policy, WebFiles::contentSecurityPolicy());
    // The page may go only to pages.
    EXPECT_EQ(files.canServe(c.url), c.status == 200 && std::string_view(c.type) == kHTML);
  }
}

TEST_F(WebFilesTest, PolicyAdmitsNoNetworkSourceNoFrameAndNoWorker) {
  const std::string& policy = WebFiles::contentSecurityPolicy();
  EXPECT_TRUE(policy.starts_with("default-src 'self' quorvel: data: blob:; script-src 'self' quorvel:; "));
  EXPECT_NE(policy.find("; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'; "),
            std::string::npos);
  EXPECT_TRUE(policy.ends_with("; child-src 'none'; frame-src 'none'; worker-src 'none'"));
  // Thirteen separators and none at the end make fourteen directives, so one added or dropped in
  // the middle shows even though its text is not checked here.
  EXPECT_EQ(std::count(policy.begin(), policy.end(), ';'), 13);
}

TEST_F(WebFilesTest, WithoutAFolderOnlyThePageAddressGetsTheBuiltInPage) {
  const WebFiles files(std::nullopt);
  for (const char* url : {"quorvel://app/", "quorvel://app", "quorvel://app/index.html"}) {
    SCOPED_TRACE(url);
    const auto answer = files.answer(url);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.body, WebFiles::builtInPage);
    // A fixed number, not the size of the body received, so a change in the built-in page's length
    // must be matched here.
    EXPECT_EQ(*answer.header("Content-Length"), "406");
    EXPECT_EQ(*answer.header("Content-Type"), kHTML);
    EXPECT_EQ(*answer.header("Content-Security-Policy"), WebFiles::builtInPolicy);
    EXPECT_TRUE(files.canServe(url));
  }
  for (const char* url : {"quorvel://app/app.js", "quorvel://other/"}) {
    EXPECT_FALSE(files.canServe(url)) << url;
  }
  const auto missing = files.answer("quorvel://app/app.js");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "Not Found");
  EXPECT_EQ(*missing.header("Content-Security-Policy"), WebFiles::contentSecurityPolicy());
}

TEST_F(WebFilesTest, UnreadableFileIsNotFound) {
  // Mode 0 does not stop root from reading, so the 404 below would not come.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  ASSERT_EQ(chmod((root / "a b.html").c_str(), 0), 0);
  const WebFiles files(root.path());
  // canServe() stays true for a file that cannot be opened, so it is no promise that answer()
  // gives 200.
  EXPECT_TRUE(files.canServe("quorvel://app/a%20b.html"));
  EXPECT_EQ(files.answer("quorvel://app/a%20b.html").status, 404);
}

// The extension is passed without its dot. An empty or unlisted one, such as tar, falls back to
// application/octet-stream.
TEST(WebFilesTypes, ChosenByLowerCasedExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"HTM", kHTML},           {"mjs", kJS},          {"map", "application/json; charset=utf-8"},
      {"PNG", "image/png"},     {"jpeg", "image/jpeg"}, {"webp", "image/webp"},
      {"woff2", "font/woff2"},  {"woff", "font/woff"},  {"wasm", "application/wasm"},
      {"", "application/octet-stream"}, {"tar", "application/octet-stream"},
  };
  for (const auto& [extension, type] : cases) EXPECT_EQ(WebFiles::mimeType(extension), type) << extension;
}

}  // namespace
}  // namespace quorvel::bridge
