// Downloading and unpacking a private runtime from archives made here and
// served by the loopback fixture server.
#include "runtime_manager/download.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/endpoints.h"
#include "core/hash.h"
#include "core/process.h"
#include "runtime_manager/runtime_manager.h"
#include "support/file_text.h"
#include "support/invoke.h"
#include "support/scoped_env.h"
#include "support/tar_builder.h"
#include "support/temp_home.h"
#include "support/web_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::FixtureReply;
using testing_support::TarEntry;

using testing_support::read_file;

// Creates missing parent folders first, as ofstream does not; binary mode keeps the bytes as
// given.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Uses lstat, so a link reports its own mode and not its target's. The mask keeps the set-id and
// sticky bits, so equality with 0755 also shows that none of them is set. A missing path gives 0.
unsigned mode_of(const fs::path& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The three runtimes' archives and checksum files on a loopback server; the
// archive settings point there for the life of the object.
struct Publisher {
  testing_support::WebFixture web;
  // Declared after the server and so destroyed before it: the settings stop pointing at the server
  // while it is still up.
  testing_support::EnvGuard env;

  // Sets just the addresses. Nothing is served until publish or a test adds a route, so a test can
  // leave out a file to provoke a failure.
  Publisher() {
    env.set(core::endpoint_variable(core::kNodejsArchive), web.url("/dist/v20.11.0/node-linux-x64.tar.gz"));
    env.set(core::endpoint_variable(core::kPythonArchive), web.url("/py/cpython-install_only.tar.gz"));
    env.set(core::endpoint_variable(core::kUvArchive), web.url("/uv/uv-x86_64.tar.gz"));
  }

  // Serves the archive of `key` with the checksum file its publisher writes.
  void publish(const std::string& key, const std::string& archive) {
    // Computed from the very bytes served, so archive and checksum agree unless a test replaces
    // one of the routes afterwards.
    const std::string digest = core::sha256_hex(archive);
    if (key == "nodejs") {
      web.route("/dist/v20.11.0/node-linux-x64.tar.gz", FixtureReply::text(archive));
      // A listing of several files. The first line has a wrong digest for another archive, so the
      // reader must pick its line by file name and not simply take the first.
      web.route("/dist/v20.11.0/SHASUMS256.txt",
                FixtureReply::text(std::string(64, '0') + "  node-linux-arm64.tar.gz\n" + digest +
                                   "  node-linux-x64.tar.gz\n"));
    } else if (key == "python") {
      web.route("/py/cpython-install_only.tar.gz", FixtureReply::text(archive));
      // This publisher's file holds the bare digest with no file name.
      web.route("/py/cpython-install_only.tar.gz.sha256", FixtureReply::text(digest + "\n"));
    } else {
      // Any key other than nodejs and python ends up here. The checksum line has an asterisk
      // before the name, sha256sum's mark for binary mode, which the reader has to accept.
      web.route("/uv/uv-x86_64.tar.gz", FixtureReply::text(archive));
      web.route("/uv/uv-x86_64.tar.gz.sha256", FixtureReply::text(digest + " *uv-x86_64.tar.gz\n"));
    }
  }
};

struct Event {
  std::string runtime, status, message;
  // Lets whole event lists be compared in one assertion; the stream operator below makes a
  // mismatch readable.
  bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Event& e) {
  return os << e.runtime << "/" << e.status << "/" << e.message;
}

// Turns the app's recorded events into Event values and checks their form on the way, so each test
// that calls it also checks the event name and payload keys.
std::vector<Event> progress(const testing_support::TestApp& app) {
  std::vector<Event> out;
  for (const auto& [name, payload] : app.events()) {
    EXPECT_EQ(name, "download-progress");
    // The ordered type keeps the keys as they stand in the payload. Plain json would sort them,
    // and the comparison below could not see their order.
    auto j = nlohmann::ordered_json::parse(payload);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"runtime", "status", "message"}));
    out.push_back({j["runtime"], j["status"], j["message"]});
  }
  return out;
}

// Files and links below dir, as "path" or "path -> target", sorted.
std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  // A missing directory reads as an empty one, so callers needing to know that it exists must
  // check separately.
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    std::string rel = e.path().lexically_relative(dir).string();
    // Asked before is_directory, which follows links and would hide a link to a folder. The
    // iterator does not descend into such links either.
    if (e.is_symlink()) {
      out.push_back(rel + " -> " + fs::read_symlink(e.path()).string());
    } else if (!e.is_directory()) {
      out.push_back(rel);
    }
  }
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(out.begin(), out.end());
  return out;
}

// An archive with ordinary entries and awkward ones. Unpacking drops the first path component, so
// node-v20.11.0-linux-x64/bin/node becomes bin/node. The last four entries probe that rule: a
// leading dot, a path with .. in it, a name with nothing left after the drop, and an absolute
// path.
std::string node_like_archive() {
  return testing_support::make_tar_gz({
      TarEntry::dir("node-v20.11.0-linux-x64/"),
      TarEntry::file("node-v20.11.0-linux-x64/bin/node", "#!/bin/sh\necho v20.11.0\n", 0755),
      TarEntry::file("node-v20.11.0-linux-x64/lib/node_modules/npm/bin/npx-cli.sh",
                     "#!/bin/sh\necho \"npx through the link: $*\"\n", 0755),
      TarEntry::symlink("node-v20.11.0-linux-x64/bin/npx", "../lib/node_modules/npm/bin/npx-cli.sh"),
      TarEntry::file("./node-v20.11.0-linux-x64/README.md", "dot"),
      TarEntry::file("node-v20.11.0-linux-x64/../../escaped.txt", "out"),
      TarEntry::file("top-level.txt", "top"),
      TarEntry::file("/abs/inside.txt", "abs"),
  });
}

TEST(DownloadRuntime, UnpacksBelowTheTopLevelDirectoryAndTheLinkedNpxRuns) {
  testing_support::TempHome home;
  testing_support::TestApp app(home.data_dir());
  Publisher publisher;
  publisher.publish("nodejs", node_like_archive());

  auto answer = runtime_manager::download_runtime(&app, "nodejs");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(*answer, "✅ nodejs 下载并解压成功！");
  EXPECT_EQ(progress(app), (std::vector<Event>{{"nodejs", "downloading", "正在下载 nodejs..."},
                                               {"nodejs", "extracting", "正在解压 nodejs..."},
                                               {"nodejs", "success", "✅ nodejs 下载完成！"}}));

  const fs::path r = home.data_dir() / "runtimes";
  const fs::path t = r / "nodejs";
  EXPECT_EQ(tree(t), (std::vector<std::string>{
                         "abs/inside.txt",
                         "bin/node",
                         "bin/npx -> ../lib/node_modules/npm/bin/npx-cli.sh",
                         "lib/node_modules/npm/bin/npx-cli.sh",
                         "node-v20.11.0-linux-x64/README.md",  // "." was the dropped component
                     }));
  // Two places are checked because the entry's path can be read two ways. Without its first
  // component it is ../../escaped.txt, which from runtimes/nodejs is the data directory; joined
  // whole it would land in runtimes.
  EXPECT_FALSE(fs::exists(home.data_dir() / "escaped.txt"));
  EXPECT_FALSE(fs::exists(r / "escaped.txt"));
  EXPECT_EQ(mode_of(t / "bin/node"), 0755u);
  EXPECT_EQ(mode_of(t / "node-v20.11.0-linux-x64/README.md"), 0755u);
  EXPECT_EQ(read_file(t / "node-v20.11.0-linux-x64/README.md"), "dot");

  auto rows = runtime_manager::check_bundled_runtimes(&app);
  EXPECT_TRUE(rows[0].is_available);
  EXPECT_TRUE(rows[1].is_available) << "npx is a link to an existing script";
  EXPECT_FALSE(rows[2].is_available);

  core::process::Command npx{{"npx", "-y", "pkg"}, core::process::current_environment(), std::nullopt};
  // The bare name npx has to be found through the manager's own PATH value. The run then follows
  // the unpacked link to the script, which echoes its arguments.
  core::process::set_variable(npx.env, "PATH", runtime_manager::get_runtime_path_env(&app));
  core::process::RunOptions run;
  run.deadline = 10s;
  auto ran = core::process::run(npx, run);
  ASSERT_TRUE(ran.has_value()) << ran.error();
  EXPECT_TRUE(ran->status.success());
  EXPECT_EQ(ran->out.bytes, "npx through the link: -y pkg\n");
}

TEST(DownloadRuntime, FailuresEndInTheirTextsAndWriteNothing) {
  // Shared by the nodejs cases; its digest is needed to spell out the full mismatch messages.
  const std::string archive = node_like_archive();
  const std::string digest = core::sha256_hex(archive);
  struct Case {
    const char* what;
    std::string key;
    // Called on a fresh Publisher just before the download, to set up routes or settings that make
    // it fail.
    std::function<void(Publisher&)> serve;
    std::string error;                 // exact, or the start when `prefix_only`
    bool prefix_only = false;
    // These show how far the download got: an unsupported key sends no event, a failed transfer or
    // checksum stops at downloading, and an unreadable archive reaches extracting.
    std::vector<std::string> statuses; // the events' statuses
  };
  const std::string checksums = "/dist/v20.11.0/SHASUMS256.txt";
  std::vector<Case> cases = {
      {"uvx is not a download key", "uvx", [](Publisher&) {}, "不支持当前平台的 uvx 下载", false, {}},
      {"npx is not a download key", "npx", [](Publisher&) {}, "不支持当前平台的 npx 下载", false, {}},
      {"the archive is missing", "nodejs",
       [](Publisher& p) { p.web.route("/dist/v20.11.0/node-linux-x64.tar.gz", FixtureReply::text("gone", 404)); },
       "下载失败: HTTP 404 Not Found", false, {"downloading"}},
      {"the body is not gzip", "python",
       [](Publisher& p) { p.publish("python", "this is not an archive at all"); },
       "读取 tar 条目失败: ", true, {"downloading", "extracting"}},
      {"a plain tar is not gzip either", "python",
       [](Publisher& p) { p.publish("python", testing_support::make_tar({TarEntry::file("python/bin/x", "x")})); },
       "读取 tar 条目失败: ", true, {"downloading", "extracting"}},
      {"the checksum does not match", "nodejs",
       [&](Publisher& p) {
         // Publishes a matching pair first and then replaces the checksum route, so the wrong
         // digest is the one thing amiss.
         p.publish("nodejs", archive);
         p.web.route(checksums, FixtureReply::text(std::string(64, 'a') + "  node-linux-x64.tar.gz\n"));
       },
       "下载失败: SHA-256 mismatch for node-linux-x64.tar.gz: expected " + std::string(64, 'a') + ", got " + digest,
       false, {"downloading"}},
      {"the checksum file is missing", "nodejs",
       [&](Publisher& p) {
         p.publish("nodejs", archive);
         p.web.route(checksums, FixtureReply::text("no", 404));
       },
       "下载失败: the checksum file " + std::string("http://127.0.0.1:PORT") + checksums + ": HTTP 404 Not Found",
       false, {"downloading"}},
      {"the listing lacks the archive's line", "nodejs",
       [&](Publisher& p) {
         p.publish("nodejs", archive);
         // The digest is right but stands beside another file's name, so a match on the digest
         // alone must not be accepted.
         p.web.route(checksums, FixtureReply::text(digest + "  node-linux-arm64.tar.gz\n"));
       },
       "下载失败: the checksum file http://127.0.0.1:PORT" + checksums + " has no line for node-linux-x64.tar.gz",
       false, {"downloading"}},
      {"the checksum file holds no digest", "uv",
       [&](Publisher& p) {
         p.publish("uv", archive);
         // A web page served in place of the checksum, which must be reported as such and not as a
         // mismatch.
         p.web.route("/uv/uv-x86_64.tar.gz.sha256", FixtureReply::text("<html>not here</html>"));
       },
       "下载失败: the checksum file http://127.0.0.1:PORT/uv/uv-x86_64.tar.gz.sha256 holds no SHA-256", false,
       {"downloading"}},
      {"a wrong pinned digest", "nodejs",
       [&](Publisher& p) {
         p.publish("nodejs", archive);
         // The pin in the address fragment takes precedence: the published checksum file matches
         // the archive, yet the download fails against the pinned value.
         p.env.set(core::endpoint_variable(core::kNodejsArchive),
                   p.web.url("/dist/v20.11.0/node-linux-x64.tar.gz") + "#sha256=" + std::string(64, 'b'));
       },
       "下载失败: SHA-256 mismatch for node-linux-x64.tar.gz: expected " + std::string(64, 'b') + ", got " + digest,
       false, {"downloading"}},
      {"a pin that is no digest", "nodejs",
       [&](Publisher& p) {
         p.publish("nodejs", archive);
         // A fragment that is not a SHA-256 pin is an error; it is not ignored in favour of the
         // checksum file, which would have matched.
         p.env.set(core::endpoint_variable(core::kNodejsArchive),
                   p.web.url("/dist/v20.11.0/node-linux-x64.tar.gz") + "#md5=abc");
       },
       "下载失败: the archive setting of nodejs pins no SHA-256 (\"#sha256=\" and 64 hex digits)", false,
       {"downloading"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempHome home;
    testing_support::TestApp app(home.data_dir());
    Publisher publisher;
    c.serve(publisher);
    std::string expected = c.error;
    // The port is known only once this case's server runs, so the expected texts carry a
    // four-letter marker that is filled in here. One replacement is enough, as no text has it
    // twice.
    if (auto at = expected.find("PORT"); at != std::string::npos) {
      expected.replace(at, 4, std::to_string(publisher.web.port()));
    }
    auto answer = runtime_manager::download_runtime(&app, c.key);
    ASSERT_FALSE(answer.has_value());
    if (c.prefix_only) {
      EXPECT_TRUE(answer.error().starts_with(expected)) << answer.error();
      EXPECT_GT(answer.error().size(), expected.size()) << "the decoder's message follows";
    } else {
      EXPECT_EQ(answer.error(), expected);
    }
    std::vector<std::string> statuses;
    for (const auto& e : progress(app)) statuses.push_back(e.status);
    EXPECT_EQ(statuses, c.statuses);
    const fs::path r = home.data_dir() / "runtimes";
    // Holds even for the unsupported keys, so the folders are made before the key is rejected.
    EXPECT_TRUE(fs::is_directory(r / "uv")) << "the runtimes directory is ensured first";
    // tree lists files and links but not folders, so the empty folders just made do not count.
    EXPECT_EQ(tree(r), std::vector<std::string>{}) << "nothing is written";
  }
}

TEST(DownloadRuntime, APinnedDigestIsUsedWithoutTheChecksumFile) {
  testing_support::TempHome home;
  testing_support::TestApp app(home.data_dir());
  Publisher publisher;
  const std::string archive = testing_support::make_tar_gz({TarEntry::file("python/bin/python3.12", "py")});
  publisher.web.route("/py/cpython-install_only.tar.gz", FixtureReply::text(archive));
  std::string pin = core::sha256_hex(archive);
  // An upper-case pin must match as well. The cast to unsigned char is needed because toupper is
  // undefined for negative values.
  for (char& c : pin) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  publisher.env.set(core::endpoint_variable(core::kPythonArchive),
                    publisher.web.url("/py/cpython-install_only.tar.gz") + "#sha256=" + pin);
  auto answer = runtime_manager::download_runtime(&app, "python");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  // The checksum file has no route in this test; the zero count shows that it was not even asked
  // for.
  EXPECT_EQ(publisher.web.request_count("/py/cpython-install_only.tar.gz.sha256"), 0u);
  EXPECT_EQ(publisher.web.requests()[0].target, "/py/cpython-install_only.tar.gz") << "the pin is not sent";
  EXPECT_EQ(read_file(home.data_dir() / "runtimes/python/bin/python3.12"), "py");
}

TEST(DownloadRuntime, LinksStayInsideAndExistingLinksAreNeverWrittenThrough) {
  testing_support::TempHome home;
  testing_support::TestApp app(home.data_dir());
  const fs::path t = home.data_dir() / "runtimes" / "python";
  const fs::path outside = home.root() / "outside";
  // A file outside the target that would change if the unpacker followed one of the two links
  // planted below.
  write_file(outside / "victim.txt", "keep me");
  fs::create_directories(t / "bin");
  fs::create_symlink(outside / "victim.txt", t / "bin" / "python3");  // left from elsewhere
  fs::create_directory_symlink(outside, t / "share");

  Publisher publisher;
  // Link targets are judged from the link's own folder. From lib, .. is the target itself and
  // allowed, while ../../x and a/../../.. climb into runtimes and are skipped. From lib/deep,
  // ../../bin/python3.12 stays inside. The last two entries have a link among their parent
  // folders, share and lib/up, and must not be written through it.
  publisher.publish("python", testing_support::make_tar_gz({
                                  TarEntry::file("python/bin/python3.12", "#!/bin/sh\necho 3.12.2\n", 0755),
                                  TarEntry::file("python/bin/python3", "replaced"),
                                  TarEntry::symlink("python/bin/python", "python3.12"),
                                  TarEntry::symlink("python/lib/up", ".."),
                                  TarEntry::symlink("python/lib/abs", "/etc/passwd"),
                                  TarEntry::symlink("python/lib/escape", "../../x"),
                                  TarEntry::symlink("python/lib/zigzag", "a/../../.."),
                                  TarEntry::symlink("python/lib/deep/up2", "../../bin/python3.12"),
                                  TarEntry::hardlink("python/bin/python3-hard", "python/bin/python3.12"),
                                  TarEntry::hardlink("python/bin/hard-out", "../outside/victim.txt"),
                                  TarEntry::file("python/share/planted.txt", "through a link"),
                                  TarEntry::symlink("python/lib/up/planted", "bin"),
                              }));
  auto answer = runtime_manager::download_runtime(&app, "python");
  ASSERT_TRUE(answer.has_value()) << answer.error();

  EXPECT_EQ(read_file(outside / "victim.txt"), "keep me");
  // Also shows that planted.txt did not arrive through the share link.
  EXPECT_EQ(tree(outside), std::vector<std::string>{"victim.txt"});
  EXPECT_FALSE(fs::is_symlink(t / "bin" / "python3")) << "the old link is replaced, not followed";
  EXPECT_EQ(read_file(t / "bin" / "python3"), "replaced");
  EXPECT_EQ(fs::read_symlink(t / "bin" / "python"), "python3.12");
  EXPECT_EQ(fs::read_symlink(t / "lib" / "up"), "..");
  EXPECT_EQ(fs::read_symlink(t / "lib" / "deep" / "up2"), "../../bin/python3.12");
  EXPECT_EQ(read_file(t / "lib" / "deep" / "up2"), "#!/bin/sh\necho 3.12.2\n");
  for (const char* skipped : {"lib/abs", "lib/escape", "lib/zigzag", "bin/hard-out", "planted"}) {
    // symlink_status looks at the link itself, so a skipped link that was created but dangles
    // would still be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / skipped))) << skipped;
  }
  EXPECT_TRUE(fs::is_symlink(t / "share")) << "a directory link in the way is left alone";
  // Same file, not a copy: both names share one inode, and the link count of 2 below confirms it.
  EXPECT_TRUE(fs::equivalent(t / "bin" / "python3-hard", t / "bin" / "python3.12"));
  EXPECT_EQ(fs::hard_link_count(t / "bin" / "python3.12"), 2u);
}

TEST(DownloadRuntime, ASecondDownloadReplacesFilesAndKeepsOthers) {
  testing_support::TempHome home;
  testing_support::TestApp app(home.data_dir());
  Publisher publisher;
  // The archive's modes differ on purpose, here and in the second one, so the mode check at the
  // end shows that they are not carried over.
  publisher.publish("uv", testing_support::make_tar_gz({TarEntry::file("uv-x86_64/uv", "uv 1", 0700),
                                                        TarEntry::file("uv-x86_64/only-first", "1", 0600)}));
  ASSERT_TRUE(runtime_manager::download_runtime(&app, "uv").has_value());
  // Publishing again replaces both the archive and its checksum, so the second download checks
  // against the new digest.
  publisher.publish("uv", testing_support::make_tar_gz({TarEntry::file("uv-x86_64/uv", "uv 2", 0600),
                                                        TarEntry::file("uv-x86_64/uvx", "uvx 2", 0644)}));
  auto again = runtime_manager::download_runtime(&app, "uv");
  ASSERT_TRUE(again.has_value()) << again.error();
  const fs::path t = home.data_dir() / "runtimes" / "uv";
  // The file missing from the second archive stays, so a download is laid over the old copy and
  // does not clear the folder first.
  EXPECT_EQ(tree(t), (std::vector<std::string>{"only-first", "uv", "uvx"}));
  EXPECT_EQ(read_file(t / "uv"), "uv 2");
  EXPECT_EQ(read_file(t / "only-first"), "1");
  // Files get 0755 whatever the archive says: 0700, 0600 and 0644 all end up the same.
  for (const char* f : {"only-first", "uv", "uvx"}) EXPECT_EQ(mode_of(t / f), 0755u) << f;
  EXPECT_EQ(runtime_manager::get_uvx_path(&app), t / "uvx");
}

TEST(DownloadRuntime, SilenceEndsTheDownloadAtTheStallLimit) {
  testing_support::TempHome home;
  testing_support::TestApp app(home.data_dir());
  Publisher publisher;
  FixtureReply silent = FixtureReply::text(std::string(4000, 'z'));
  // The server begins its reply and then falls silent, so the failure comes while the body is
  // being read.
  silent.action = FixtureReply::Action::stall_body;
  publisher.web.route("/uv/uv-x86_64.tar.gz", silent);
  runtime_manager::DownloadOptions options;
  // Limits the time without any data, not the length of the whole download, as the error text
  // says.
  options.stall_limit = 200ms;
  auto answer = runtime_manager::download_runtime(&app, "uv", options);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "读取下载内容失败: operation timed out: no data for 200 ms");
}

// The publisher's checksum says nothing about size: an archive that passes
// the unpacked size or the number of entries is refused once it does, and
// what it had unpacked goes again. The limits are parameters set small here.
TEST(DownloadRuntime, ArchivesPastTheUnpackLimitsAreRefusedAndTakenBack) {
  // The byte limit is 64 times 1024, or 65536, and applies to unpacked content; the small archive
  // that travels over the wire would never reach it.
  const runtime_manager::UnpackLimits limits{.max_bytes = 64 << 10, .max_entries = 20};
  std::vector<TarEntry> many{TarEntry::dir("uv-x86_64/")};
  // Twenty files and the folder entry before them make 21 entries, so folders count towards the
  // limit as well.
  for (int i = 0; i < 20; ++i) many.push_back(TarEntry::file("uv-x86_64/f" + std::to_string(i), "x"));
  struct Case {
    std::string what;
    std::vector<TarEntry> entries;
    std::string error;
  };
  // The first case passes the limit with a single file of 65537 bytes. In the second neither file
  // does, but 40 KiB and 40 KiB add up to 80, so the size is summed over the archive. Both have
  // written or created something before the refusal, which must then be undone.
  const std::vector<Case> cases = {
      {"one file larger than the total",
       {TarEntry::file("uv-x86_64/uv", "uv"), TarEntry::file("uv-x86_64/sub/big", std::string((64 << 10) + 1, 'b'))},
       "解压失败: the archive unpacks to more than 64 KiB"},
      {"files that pass it together",
       {TarEntry::file("uv-x86_64/a/one", std::string(40 << 10, '1')), TarEntry::file("uv-x86_64/a/b/two", std::string(40 << 10, '2'))},
       "解压失败: the archive unpacks to more than 64 KiB"},
      {"one entry too many", many, "解压失败: the archive holds more than 20 entries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing_support::TempHome home;
    testing_support::TestApp app(home.data_dir());
    Publisher publisher;
    publisher.publish("uv", testing_support::make_tar_gz(c.entries));
    runtime_manager::DownloadOptions options;
    options.unpack = limits;
    auto answer = runtime_manager::download_runtime(&app, "uv", options);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), c.error);
    // The runtimes directory is made with an empty folder per runtime:
    // that is all there is again.
    EXPECT_TRUE(fs::is_empty(home.data_dir() / "runtimes" / "uv")) << "what was unpacked is removed";
    // The limit is noticed while unpacking, so extracting was already announced and is the last
    // event.
    EXPECT_EQ(progress(app).back().status, "extracting") << "no success event";
  }

  // Over an existing copy only what the refused archive added goes; what
  // was there stays.
  testing_support::TempHome home;
  const fs::path t = home.root() / "uv";
  // One old file at the top and one in a subfolder, so that removing the new files must spare both
  // the target and a folder shared with them.
  write_file(t / "old", "kept");
  write_file(t / "sub" / "old", "kept too");
  // Calls the unpacker directly, without server or checksum. The entries come in order, so new,
  // sub/new and deep/er/new are handled before the 70 KiB file passes the limit.
  auto r = runtime_manager::unpack_runtime_archive(
      testing_support::make_tar_gz({TarEntry::file("top/new", "n"), TarEntry::file("top/sub/new", "n"),
                                    TarEntry::file("top/deep/er/new", "n"),
                                    TarEntry::file("top/deep/big", std::string(70 << 10, 'b'))}),
      t, limits);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "解压失败: the archive unpacks to more than 64 KiB");
  EXPECT_EQ(tree(t), (std::vector<std::string>{"old", "sub/old"}));
  // Needs its own check because tree does not list empty folders. The folder sub was there before
  // and stays; deep came from the archive and goes.
  EXPECT_FALSE(fs::exists(t / "deep"));

  // A target this call made goes whole.
  r = runtime_manager::unpack_runtime_archive(
      testing_support::make_tar_gz({TarEntry::file("top/a/new", "n"), TarEntry::file("top/big", std::string(70 << 10, 'b'))}),
      home.root() / "fresh", limits);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(fs::exists(home.root() / "fresh"));

  // At the limits the archive unpacks.
  std::vector<TarEntry> exact{TarEntry::file("top/a", std::string(32 << 10, 'a'))};
  // Two files of 32 KiB make exactly 65536 bytes, which is still allowed: the limit is the largest
  // accepted size.
  exact.push_back(TarEntry::file("top/b", std::string(32 << 10, 'b')));
  // Eighteen folders and the two files make exactly 20 entries, the most that is accepted.
  for (int i = 0; i < 18; ++i) exact.push_back(TarEntry::dir("top/d" + std::to_string(i) + "/"));
  ASSERT_TRUE(runtime_manager::unpack_runtime_archive(testing_support::make_tar_gz(exact), home.root() / "exact", limits));
  EXPECT_EQ(fs::file_size(home.root() / "exact" / "b"), 32u << 10);
  EXPECT_EQ(runtime_manager::UnpackLimits{}.max_bytes, uint64_t{1} << 30) << "the program's own limits";
  EXPECT_EQ(runtime_manager::UnpackLimits{}.max_entries, 100000u);
}

TEST(UnpackRuntimeArchive, DamagedArchivesFailWithTheReadersText) {
  testing_support::TempHome home;
  const fs::path t = home.root() / "target";
  // Filled with noise because zeros would shrink to almost nothing. As gzip can hardly compress
  // it, half of the archive ends in the middle of a.txt.
  std::string noise(100000, '\0');
  uint32_t x = 12345;
  // A small generator with a fixed seed, so the bytes are the same on each run. Unsigned
  // arithmetic wraps by definition, and the top byte is taken because the low bits of such a
  // generator repeat quickly.
  for (char& c : noise) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  std::string archive =
      testing_support::make_tar_gz({TarEntry::file("top/a.txt", noise), TarEntry::file("top/b.txt", "b")});
  std::string cut = archive.substr(0, archive.size() / 2);
  auto r = runtime_manager::unpack_runtime_archive(cut, t);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("读取 tar 条目失败: ")) << r.error();
  EXPECT_FALSE(fs::exists(t / "a.txt")) << "a broken copy is not put in place";

  // No bytes at all is a damaged archive, unlike the last check, where a proper archive without
  // entries succeeds.
  auto empty = runtime_manager::unpack_runtime_archive("", t);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().starts_with("读取 tar 条目失败: ")) << empty.error();

  ASSERT_TRUE(runtime_manager::unpack_runtime_archive(testing_support::make_tar_gz({}), t).has_value());
}

}  // namespace
