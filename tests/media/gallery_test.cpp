#include "media/gallery.h"

#include <gtest/gtest.h>

namespace {

using media::split_gallery;
using media::with_gallery;

TEST(Gallery, WritesTheCompactMarkerBeforeTheText) {
  EXPECT_EQ(with_gallery({}, "plain"), "plain");
  EXPECT_EQ(with_gallery({"media/dingtalk/1_a.jpg"}, "[图片]"),
            "<!--GALLERY:[\"media/dingtalk/1_a.jpg\"]-->[图片]");
  // JSON escaping, raw UTF-8, no blanks between items.
  EXPECT_EQ(with_gallery({"a\"b", "图/c\\d"}, "x"), "<!--GALLERY:[\"a\\\"b\",\"图/c\\\\d\"]-->x");
  // A byte that is not UTF-8 still gives a marker that reads back.
  const auto bad = with_gallery({std::string("p\xff")}, "t");
  EXPECT_EQ(split_gallery(bad).refs, std::vector<std::string>{"p\xEF\xBF\xBD"});
}

TEST(Gallery, ReadsTheMarkerOnlyAtTheStart) {
  struct Case {
    std::string stored;
    std::vector<std::string> refs;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"<!--GALLERY:[\"a.png\",\"data:image/png;base64,AA==\"]-->看图", {"a.png", "data:image/png;base64,AA=="}, "看图"},
      {"<!--GALLERY:[]-->empty", {}, "empty"},
      // Not at the start: plain text.
      {" <!--GALLERY:[\"a\"]-->x", {}, " <!--GALLERY:[\"a\"]-->x"},
      // The first "]-->" ends the array, also when the text repeats it.
      {"<!--GALLERY:[\"a\"]-->b]-->c", {"a"}, "b]-->c"},
      // No end, or an array that is not texts: left whole.
      {"<!--GALLERY:[\"a\"", {}, "<!--GALLERY:[\"a\""},
      {"<!--GALLERY:[1]-->x", {}, "<!--GALLERY:[1]-->x"},
      {"<!--GALLERY:[\"a\"]]-->x", {}, "<!--GALLERY:[\"a\"]]-->x"},
  };
  for (const auto& c : cases) {
    const auto got = split_gallery(c.stored);
    EXPECT_EQ(got.refs, c.refs) << c.stored;
    EXPECT_EQ(got.text, c.text) << c.stored;
  }
}

TEST(Gallery, RoundTrips) {
  const std::vector<std::string> refs = {"media/wechat/1.png", "data:image/jpeg;base64,/9j/", "带 空格.png"};
  const auto back = split_gallery(with_gallery(refs, "text ]--> more"));
  EXPECT_EQ(back.refs, refs);
  EXPECT_EQ(back.text, "text ]--> more");
}

}  // namespace
