/*
 * Loads the interface embedded in the program, once as a whole map and then by single paths. The
 * map must hold a page, a script and a style sheet, filled and correctly typed; the lookup must
 * compare paths as plain text.
 */
#include "platform/assets.h"

#include <gtest/gtest.h>

namespace {

TEST(EmbeddedAssets, TheWholeInterfaceDecompressesWithItsTypes) {
  auto all = platform::load_all_assets();
  ASSERT_TRUE(all) << all.error();
  const std::pair<const char*, const char*> expected[] = {
      {"/index.html", "text/html"},
      {"/assets/index.js", "text/javascript"},
      {"/assets/index.css", "text/css"},
  };
  for (const auto& [path, mime] : expected) {
    auto it = all->find(path);
    ASSERT_NE(it, all->end()) << path;
    // Only the start is compared, so a type may go on with a charset.
    EXPECT_TRUE(it->second.mime.starts_with(mime)) << path << ": " << it->second.mime;
    EXPECT_FALSE(it->second.body.empty()) << path;
  }
  EXPECT_NE(all->at("/index.html").body.find("/assets/index.js"), std::string::npos)
      << "the page must load the embedded script";
}

TEST(EmbeddedAssets, LookupIsAnExactPathMatch) {
  auto index = platform::load_asset("/index.html");
  ASSERT_TRUE(index);
  for (const char* root : {"", "/"}) {
    auto a = platform::load_asset(root);
    ASSERT_TRUE(a) << '"' << root << '"';
    EXPECT_EQ(a->body, index->body);
  }
  // Paths are not normalised: "/assets/../index.html" would resolve to the page but matches no
  // entry.
  for (const char* path : {"index.html", "/INDEX.HTML", "/../index.html", "/assets/../index.html",
                           "/index.html/", "/assets/", "/assets", "/index.html?x=1", "/etc/passwd"}) {
    EXPECT_FALSE(platform::load_asset(path)) << path;
  }
}

}  // namespace
