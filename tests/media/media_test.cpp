// The media store: names, the downscale, data URIs and paths confined to
// the store.
#include <gtest/gtest.h>

#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "core/base64.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/services.h"
#include "core/time.h"
#include "media/image.h"
#include "media/media.h"
#include "support/temp_home.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempHome;

// Gives a failed result's error text, or a fixed placeholder on success, so that an unexpected
// success shows up as a plain string mismatch in EXPECT_EQ and error() is not called on a result
// that holds a value.
template <class T>
std::string error_of(const Result<T>& r) {
  return r ? std::string("<no error>") : r.error();
}

// Matches the callback signature of the stb writers. ctx is the std::string passed as &out below.
// stb may hand over an encoded image in several pieces, so the bytes are appended; assigning them
// would keep just the last piece.
void append(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

// Noise does not compress, so these files are large for their size.
std::vector<uint8_t> noise(int w, int h, int channels, uint32_t seed, bool binary = false) {
  // A fixed seed gives the same pixels on each run, so the encoded sizes that the tests compare do
  // not drift.
  std::mt19937 gen(seed);
  std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * channels);
  // In binary mode the lowest bit of each draw picks 0 or 255; otherwise the draw is cut to its
  // low 8 bits.
  for (auto& p : px) p = binary ? ((gen() & 1) ? 255 : 0) : static_cast<uint8_t>(gen());
  return px;
}

// px must hold w * h * channels bytes. The final 0 is the row stride, which stb takes to mean
// tightly packed rows.
std::string png(int w, int h, int channels, const std::vector<uint8_t>& px) {
  std::string out;
  stbi_write_png_to_func(append, &out, w, h, channels, px.data(), 0);
  return out;
}

// The channel count is fixed at 3, so px must be RGB data of w * h * 3 bytes; a one-channel buffer
// would be read past its end.
std::string jpeg(int w, int h, const std::vector<uint8_t>& px, int quality) {
  std::string out;
  stbi_write_jpg_to_func(append, &out, w, h, 3, px.data(), quality);
  return out;
}

struct Dims {
  int w = 0, h = 0;
};
// Reads the size from the image header without decoding pixels. Bytes that stb does not recognise
// give 0 x 0, which matches none of the sizes the tests expect.
Dims dims_of(const std::string& bytes) {
  Dims d;
  int n = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &d.w,
                             &d.h, &n)) {
    return {};
  }
  return d;
}

// Writes the lowest byte first whatever the host's byte order: 3 becomes the byte 03 followed by
// seven zero bytes. The tests join two such strings, byte count and then milliseconds, to rebuild
// the hash input of a stored name.
std::string le64(uint64_t v) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

// What one save left behind. After a failed save path and bytes are empty; bytes reads
// "<unreadable>" if the returned path cannot be read back.
struct Saved {
  std::string path;    // relative, as returned
  std::string bytes;   // as stored
  std::string stderr_text;
};

Saved save(std::string_view subdir, const std::string& data, std::string_view ext) {
  // The capture is closed while s is being built, ahead of the early return, because gtest allows
  // one stderr capture at a time and a capture left open would break the next one.
  testing::internal::CaptureStderr();
  auto r = media::save_media_file(subdir, data, ext);
  Saved s{"", "", testing::internal::GetCapturedStderr()};
  // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded here
  // and the next line leaves by hand.
  EXPECT_TRUE(r) << error_of(r);
  if (!r) return s;
  s.path = *r;
  // The returned path already begins with "media/", so it is resolved against the parent of the
  // media root.
  s.bytes = core::read_file(media::media_root().parent_path() / *r).value_or("<unreadable>");
  return s;
}

TEST(MediaSave, NameFormAndTheSavedLine) {
  // The temporary home has to exist before anything asks for the media root, which the next check
  // expects to find beneath it.
  TempHome home;
  EXPECT_EQ(media::media_root(), home.home() / ".sorvanebot" / "media");
  // Leading dots are dropped from the extension, however many there are, its case is kept, and an
  // empty extension still leaves the bare dot at the end of the name.
  const struct {
    const char* ext;
    const char* suffix;
  } cases[] = {{"png", ".png"}, {".png", ".png"}, {"..png", ".png"}, {"PNG", ".PNG"}, {"", "."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    auto s = save("chat", "abc", c.ext);
    // This has to be fatal: "media/chat/" is 11 characters, and the substr(11) below relies on
    // that prefix to reach the file name.
    ASSERT_TRUE(s.path.starts_with("media/chat/")) << s.path;
    EXPECT_TRUE(s.path.ends_with(c.suffix)) << s.path;
    EXPECT_EQ(s.bytes, "abc") << "not an image: stored as given";
    // <millis>_<first 8 of the short hash of the byte count and millis>
    const std::string name = s.path.substr(11);
    const auto underscore = name.find('_');
    const int64_t millis = std::stoll(name.substr(0, underscore));
    // The clock is read again after the save, so the two values differ a little; a minute of slack
    // absorbs a slow machine.
    EXPECT_NEAR(static_cast<double>(millis), static_cast<double>(core::unix_millis()), 60'000);
    // In a name such as 1700000000000_1a2b3c4d.png the underscore is at 13 and the dot at 22, so
    // 22 - 13 - 1 = 8 characters are cut out. le64(3) is the size of "abc".
    EXPECT_EQ(name.substr(underscore + 1, name.find('.', underscore) - underscore - 1),
              core::short_hash(le64(3) + le64(static_cast<uint64_t>(millis))).substr(0, 8));
    EXPECT_EQ(s.stderr_text, "[Media] Saved " + s.path + " (3 bytes → 3 bytes)\n");
  }
}

TEST(MediaSave, LargeImagesShrinkToJpeg) {
  TempHome home;
  // 3000 × 1000: scaled to 1920 × 640 and kept under its .png name.
  const std::string wide = png(3000, 1000, 3, noise(3000, 1000, 3, 1));
  auto s = save("chat", wide, "png");
  // These three bytes open a JPEG, so they show that the content was converted although the name
  // still ends in .png.
  EXPECT_EQ(s.bytes.substr(0, 3), "\xff\xd8\xff");
  EXPECT_LT(s.bytes.size(), wide.size());
  const auto d = dims_of(s.bytes);
  EXPECT_EQ(d.w, 1920);
  EXPECT_EQ(d.h, 640);
  EXPECT_EQ(s.stderr_text, "[Media] Saved " + s.path + " (" + std::to_string(wide.size()) + " bytes → " +
                               std::to_string(s.bytes.size()) + " bytes)\n");
  auto uri = media::read_media_as_base64(s.path);
  ASSERT_TRUE(uri) << uri.error();
  // "/9j/" is the base64 form of the bytes ff d8 ff, the start of a JPEG.
  EXPECT_TRUE(uri->starts_with("data:image/png;base64,/9j/")) << "the name decides the type, the bytes are JPEG";

  // Within bounds but large: re-encoded at the same size when that is smaller.
  const std::string heavy = jpeg(1000, 800, noise(1000, 800, 3, 2), 100);
  // Guards the premise: the picture fits the dimension bounds, so its size in bytes has to be what
  // makes it large. Should the encoder ever produce a smaller file, this fails here and not in the
  // comparisons below.
  ASSERT_GT(heavy.size(), 200'000u);
  auto re = save("chat", heavy, "jpg");
  EXPECT_LT(re.bytes.size(), heavy.size());
  EXPECT_EQ(dims_of(re.bytes).w, 1000);
  EXPECT_EQ(dims_of(re.bytes).h, 800);

  // A large PNG whose JPEG would be larger stays as it is.
  const std::string binary = png(1200, 1200, 1, noise(1200, 1200, 1, 3, true));
  ASSERT_GT(binary.size(), 200'000u);
  EXPECT_EQ(save("chat", binary, "png").bytes, binary);
}

TEST(MediaSave, SmallImagesAndOthersAreKeptByteForByte) {
  TempHome home;
  // The length is passed because the data contains zero bytes; without it the string would end at
  // the first one.
  const std::string gif("GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff!\xf9\x04\x01\0\0\0\0,\0\0\0\0\x01\0\x01\0\0\x02\x02D\x01\0;", 43);
  const struct {
    const char* what;
    std::string data;
    const char* ext;
  } cases[] = {
      {"a small JPEG", jpeg(400, 300, noise(400, 300, 3, 4), 90), "jpg"},
      {"a small PNG under a capital extension", png(64, 64, 4, noise(64, 64, 4, 5)), "PNG"},
      {"a GIF", gif, "gif"},
      {"a large image under an extension without the downscale",
       png(2500, 100, 3, noise(2500, 100, 3, 6)), "tiff"},
      {"text under an image extension", std::string(300'000, 'x'), "png"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Two cases exceed a limit and are still kept whole: the 2500-pixel-wide picture because
    // "tiff" is not downscaled, and the 300'000 bytes of text because they do not decode as an
    // image.
    EXPECT_EQ(save("wechat", c.data, c.ext).bytes, c.data);
  }
  // Index 0 is the small JPEG, so that case must stay first. Its size is checked to prove that it
  // was kept for being small, not because a re-encoded copy came out larger.
  EXPECT_LT(cases[0].data.size(), 200'000u);
}

// Highest byte first, the order PNG uses for its numbers: 13 becomes 00 00 00 0d.
std::string be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// Only a PNG's signature and header chunk: what a picture declares before
// any pixel.
std::string png_header(uint32_t w, uint32_t h) {
  // The declared length 13 covers width (4), height (4) and the five bytes after them. The closing
  // zero fills the checksum field without being computed, so this header suits readers that do not
  // verify it. The total is 33 bytes.
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + "IHDR" + be32(w) + be32(h) + std::string("\x08\x02\0\0\0", 5) +
         be32(0);
}

// A lossless WebP's header: 14 bits each of width - 1 and height - 1.
std::string webp_header(uint32_t w, uint32_t h) {
  // Both sizes must lie between 1 and 16384 to fit their 14 bits. For 12000 x 9000 this is 11999 |
  // (8999 << 14) = 147451615.
  const uint32_t bits = (w - 1) | ((h - 1) << 14);
  std::string payload = "\x2f";
  for (int i = 0; i < 4; ++i) payload += static_cast<char>((bits >> (8 * i)) & 0xff);
  // One signature byte, four size bytes and these seven zeros make a 12-byte payload. That is an
  // even length, so the RIFF chunk needs no padding byte.
  payload += std::string(7, '\0');
  auto le32 = [](uint32_t v) {
    std::string out;
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
  };
  // The RIFF size counts what follows it: 4 for "WEBP", 8 for the chunk's tag and length, and the
  // 12-byte payload, 24 in all.
  return "RIFF" + le32(uint32_t(4 + 8 + payload.size())) + "WEBP" + "VP8L" + le32(uint32_t(payload.size())) + payload;
}

TEST(MediaImage, DimensionsAreReadFromTheHeaderAlone) {
  // As in the test above, the length is given so that the zero bytes inside the literal are kept.
  const std::string gif("GIF89a\x01\0\x01\0\x80\0\0\0\0\0\xff\xff\xff!\xf9\x04\x01\0\0\0\0,\0\0\0\0\x01\0\x01\0\0\x02\x02D\x01\0;", 43);
  const struct {
    const char* what;
    std::string bytes;
    std::optional<std::pair<int, int>> expected;
  } cases[] = {
      {"a PNG header without pixels", png_header(16000, 16000), std::pair{16000, 16000}},
      {"a JPEG", jpeg(40, 30, noise(40, 30, 3, 7), 90), std::pair{40, 30}},
      {"a lossless WebP header", webp_header(12000, 9000), std::pair{12000, 9000}},
      {"a GIF", gif, std::pair{1, 1}},
      {"not a picture", std::string(100, 'x'), std::nullopt},
      {"a PNG cut in its header", png_header(10, 10).substr(0, 20), std::nullopt},
  };
  // The PNG cut at 20 bytes ends just after its width (8 signature, 4 length, 4 type, 4 width), so
  // a half-read size has to come back as nullopt.
  for (const auto& c : cases) EXPECT_EQ(media::image::dimensions(c.bytes), c.expected) << c.what;
}

// A picture that declares more pixels than the bound is refused at once,
// before its pixels are decoded, and nothing is stored.
TEST(MediaSave, PicturesOverThePixelBoundAreRefusedBeforeDecoding) {
  TempHome home;
  const auto began = std::chrono::steady_clock::now();
  // 16000 * 16000 is 256 million pixels against a bound of 50 million. This goes in through the
  // data URI, the 60-million-pixel WebP below directly as bytes, so both entry points are covered.
  auto huge = media::save_base64_media("wechat", "data:image/png;base64," + core::base64_encode(png_header(16000, 16000)));
  EXPECT_EQ(error_of(huge), "Image too large: 16000x16000 pixels (more than 50000000)");
  // A coarse limit: reading a header takes far less, and five seconds leaves room for a loaded
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
  EXPECT_EQ(error_of(media::save_media_file("dingtalk", webp_header(10000, 6000), "webp")),
            "Image too large: 10000x6000 pixels (more than 50000000)");
  // The subdirectory may be absent or present but empty; what matters is that no file was left in
  // it.
  EXPECT_FALSE(fs::exists(media::media_root() / "wechat") && !fs::is_empty(media::media_root() / "wechat"));

  core::Services services;
  core::CurrentServices current(services);
  // With the bound at 1000, 40 x 30 = 1200 pixels are refused while 40 x 25 = 1000 are kept, so
  // the bound itself is still allowed.
  media::MAX_IMAGE_PIXELS.set(1000);
  EXPECT_EQ(error_of(media::save_media_file("chat", jpeg(40, 30, noise(40, 30, 3, 8), 90), "jpg")),
            "Image too large: 40x30 pixels (more than 1000)");
  const std::string at_bound = jpeg(40, 25, noise(40, 25, 3, 9), 90);
  EXPECT_EQ(save("chat", at_bound, "jpg").bytes, at_bound) << "at the bound: kept";
}

TEST(MediaSave, SameMillisecondAndSizeNeverOverwrite) {
  TempHome home;
  // Occupy the names the next 300 milliseconds would give 5-byte images.
  const fs::path dir = media::media_root() / "chat";
  fs::create_directories(dir);
  const int64_t start = core::unix_millis();
  std::set<std::string> taken;
  // Covers start to start + 299. The names depend on the byte count, so they collide with the save
  // below just because "newer" is 5 bytes long, as le64(5) assumes.
  for (int64_t ms = start; ms < start + 300; ++ms) {
    const std::string name =
        std::to_string(ms) + "_" + core::short_hash(le64(5) + le64(static_cast<uint64_t>(ms))).substr(0, 8) + ".png";
    std::ofstream(dir / name) << "older";
    taken.insert(name);
  }
  testing::internal::CaptureStderr();
  auto r = media::save_media_file("chat", "newer", "png");
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << r.error();
  const std::string name = r->substr(11);
  EXPECT_FALSE(taken.contains(name)) << name;
  const int64_t millis = std::stoll(name.substr(0, name.find('_')));
  // If the save began within the occupied window it must have moved on to start + 300. On a slow
  // run the clock may already be past that, when the first name tried was free and there is no
  // exact value to check.
  if (millis <= start + 300) {
    EXPECT_EQ(millis, start + 300) << "the next free millisecond";
  }
  for (const auto& t : taken) EXPECT_EQ(*core::read_file(dir / t), "older") << t;
  EXPECT_EQ(*core::read_file(dir / name), "newer");

  // Saves racing on several threads keep every image.
  std::vector<std::thread> threads;
  std::mutex m;
  std::vector<std::string> paths;
  // The capture replaces stderr for the whole process, so it is opened once around all the
  // threads; the save() helper, which captures on its own, cannot be used inside them.
  testing::internal::CaptureStderr();
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // The texts are all 8 bytes long and differ from one another (i = 12 gives a "21" ending).
        // Equal lengths leave the millisecond alone to tell the names apart, so the threads really
        // compete for them.
        const std::string data = "img-" + std::to_string(t) + "-" + std::to_string(i % 10) + std::to_string(i / 10);
        auto p = media::save_media_file("race", data, "bin");
        // Taken after the save, so the saves run unguarded against one another and the lock
        // protects just the shared vector.
        std::lock_guard lock(m);
        // The bar joins the path to the data it should hold. gtest checks are left to the main
        // thread, which reports an entry without a bar as a failed save.
        paths.push_back(p ? *p + "|" + data : "error: " + p.error());
      }
    });
  }
  for (auto& th : threads) th.join();
  testing::internal::GetCapturedStderr();
  std::set<std::string> distinct;
  for (const auto& entry : paths) {
    const auto bar = entry.find('|');
    ASSERT_NE(bar, std::string::npos) << entry;
    distinct.insert(entry.substr(0, bar));
    EXPECT_EQ(*core::read_file(media::media_root().parent_path() / entry.substr(0, bar)), entry.substr(bar + 1));
  }
  // 6 threads times 40 saves; a smaller count would mean that two saves were given the same path.
  EXPECT_EQ(distinct.size(), 240u);
}

TEST(MediaSave, SubdirsStayInsideTheStore) {
  TempHome home;
  const fs::path outside = home.root() / "outside";
  fs::create_directories(outside);
  fs::create_directories(media::media_root());
  // "linked" is a harmless-looking single name, so a check of the text alone would accept it; the
  // refusal has to come from looking at the directory itself.
  fs::create_directory_symlink(outside, media::media_root() / "linked");
  for (const std::string subdir : {"../escape", "/tmp", "a/b", "", ".", "..", "linked"}) {
    SCOPED_TRACE(subdir);
    auto r = media::save_media_file(subdir, "abc", "png");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Invalid media subdirectory: " + subdir);
  }
  EXPECT_TRUE(fs::is_empty(outside));
  // This is where "../escape" would land, one level above the media root.
  EXPECT_FALSE(fs::exists(home.home() / ".sorvanebot" / "escape"));

  // The directory cannot be made: a file is in the way.
  std::ofstream(media::media_root() / "blocked") << "x";
  EXPECT_EQ(error_of(media::save_media_file("blocked", "abc", "png")), "Failed to create media dir: Not a directory");
}

TEST(MediaDataUri, ParsingAndTheExtensionOfEachType) {
  TempHome home;
  // Each URI gets one step further than the one before: no "data:" prefix, no ";" before the
  // comma, a parameter where "base64" should stand, a bad symbol, missing padding. The newline is
  // symbol 10 and follows the four characters "Zm9v", hence offset 4.
  const struct {
    std::string uri;
    std::string error;
  } refusals[] = {
      {"hello", "Not a data URI"},
      {"data:image/png,iVBORw0KGgo=", "Invalid data URI format"},
      {"data:image/png;charset=utf-8;base64,AAAA", "Missing base64 prefix"},
      {"data:image/png;base64,Zm9v\nYg==", "Base64 decode failed: Invalid symbol 10, offset 4."},
      {"data:image/png;base64,Zm9vYg", "Base64 decode failed: Invalid padding"},
  };
  for (const auto& c : refusals) EXPECT_EQ(error_of(media::save_base64_media("chat", c.uri)), c.error) << c.uri;

  // The type is matched exactly, case included, so IMAGE/PNG falls back to .jpg like a type
  // without an entry.
  const struct {
    const char* mime;
    const char* ext;
  } types[] = {{"image/png", ".png"},  {"image/webp", ".webp"}, {"image/gif", ".gif"}, {"image/bmp", ".bmp"},
               {"image/jpeg", ".jpg"}, {"image/svg+xml", ".jpg"}, {"text/plain", ".jpg"}, {"IMAGE/PNG", ".jpg"}};
  for (const auto& t : types) {
    testing::internal::CaptureStderr();
    // "<svg/>" is not a decodable picture, so it is stored unchanged under each extension and can
    // be compared byte for byte.
    auto r = media::save_base64_media("wechat", std::string("data:") + t.mime + ";base64," + core::base64_encode("<svg/>"));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->starts_with("media/wechat/")) << *r;
    EXPECT_TRUE(r->ends_with(t.ext)) << t.mime << " -> " << *r;
    EXPECT_EQ(*core::read_file(media::media_root().parent_path() / *r), "<svg/>");
  }
}

TEST(MediaRead, DataUrisAndPathsConfinedToTheStore) {
  TempHome home;
  const fs::path root = media::media_root();
  fs::create_directories(root / "chat" / "sub");
  const std::pair<const char*, const char*> files[] = {
      {"chat/a.png", "png bytes"}, {"chat/B.PNG", "upper"}, {"chat/noext", "plain"},
      {"chat/.hidden", "dot"},     {"chat/x.WebP", "webp"}, {"chat/y.gif", "gif"},
  };
  // Written directly, not through a save, because a save would choose its own names.
  for (const auto& [rel, content] : files) std::ofstream(root / rel) << content;

  // The leading "media/" is optional, and the extension is compared without regard to case. A name
  // with no extension, or with just a leading dot as in .hidden, is served as image/jpeg.
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"media/chat/a.png", "data:image/png;base64," + core::base64_encode("png bytes")},
      {"chat/a.png", "data:image/png;base64," + core::base64_encode("png bytes")},
      {"media/chat/B.PNG", "data:image/png;base64," + core::base64_encode("upper")},
      {"chat/noext", "data:image/jpeg;base64," + core::base64_encode("plain")},
      {"chat/.hidden", "data:image/jpeg;base64," + core::base64_encode("dot")},
      {"chat/x.WebP", "data:image/webp;base64," + core::base64_encode("webp")},
      {"chat/y.gif", "data:image/gif;base64," + core::base64_encode("gif")},
  };
  for (const auto& c : cases) {
    auto r = media::read_media_as_base64(c.path);
    ASSERT_TRUE(r) << c.path << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.path;
  }

  // Outside the store, by any road, reads as missing.
  std::ofstream(home.home() / ".sorvanebot" / "secret.txt") << "do not read";
  std::ofstream(home.root() / "elsewhere.png") << "do not read";
  fs::create_symlink(home.root() / "elsewhere.png", root / "chat" / "link.png");
  // The last part of chat/up/elsewhere.png is an ordinary file; it is the directory on the way
  // that leads out of the store, so checking the final name for a link is not enough.
  fs::create_directory_symlink(home.root(), root / "chat" / "up");
  fs::create_symlink(root / "chat" / "a.png", root / "chat" / "inner.png");
  for (const std::string& path : std::vector<std::string>{"media/chat/missing.png", "chat/../../secret.txt", "media/../secret.txt",
        (home.root() / "elsewhere.png").string(), "media/chat/link.png", "chat/up/elsewhere.png"}) {
    EXPECT_EQ(error_of(media::read_media_as_base64(path)), "Media file not found: " + path);
  }
  // The target lies inside the store, so this passes the confinement test and gets the other error
  // text.
  EXPECT_EQ(error_of(media::read_media_as_base64("chat/inner.png")), "Media file is not a regular file: chat/inner.png")
      << "a link is never followed, even one that stays inside";
  EXPECT_EQ(error_of(media::read_media_as_base64("media/chat/sub")), "Media file is not a regular file: media/chat/sub");
}

// Only regular files up to the limit are read; nothing here may block.
TEST(MediaRead, OnlyRegularFilesWithinTheLimit) {
  TempHome home;
  const fs::path dir = media::media_root() / "chat";
  fs::create_directories(dir);
  // Ten and eleven bytes stand on either side of the limit of 10 used below, which shows that the
  // limit itself is still allowed.
  std::ofstream(dir / "ten.png") << "0123456789";
  std::ofstream(dir / "eleven.png") << "0123456789A";
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a reader
  // that did this would hang the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
  fs::create_symlink(dir / "ten.png", dir / "link.png");
  // Creating a device node usually takes privileges that a test run lacks. The outcome is
  // remembered and the case skipped when it fails.
  const bool have_device = ::mknod((dir / "null.png").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
  {
    // The real limit, with a sparse file just above it.
    std::ofstream(dir / "big.png");
    // 65 MiB is 68157440 bytes, over the limit of 67108864. Growing an empty file leaves a hole,
    // so almost no disk space is used.
    fs::resize_file(dir / "big.png", (uint64_t{65} << 20));
  }

  const struct {
    std::string path;
    uint64_t limit;
    std::string error;  // "" for success
  } cases[] = {
      {"chat/ten.png", 10, ""},
      {"chat/eleven.png", 10, "Media file is too large: chat/eleven.png (more than 10 bytes)"},
      {"chat/pipe.png", 10, "Media file is not a regular file: chat/pipe.png"},
      {"chat/link.png", 10, "Media file is not a regular file: chat/link.png"},
      {"chat/null.png", 10, have_device ? "Media file is not a regular file: chat/null.png" : ""},
      {"chat/big.png", media::kMaxMediaReadBytes,
       "Media file is too large: chat/big.png (more than 67108864 bytes)"},
  };
  for (const auto& c : cases) {
    if (c.path == "chat/null.png" && !have_device) continue;
    auto r = media::read_media_as_base64(c.path, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error();
      EXPECT_EQ(*r, "data:image/png;base64," + core::base64_encode("0123456789"));
    } else {
      EXPECT_EQ(error_of(r), c.error);
    }
  }
  EXPECT_TRUE(media::read_media_as_base64("chat/eleven.png")) << "the default limit is 64 MiB";
}

}  // namespace
