// The layers of src/ as a checked rule: every quoted #include names a header
// of the same layer or of a layer beneath. From the top:
//   lib (and main.cpp)                       start-up, setup, tray, router
//   commands                                 the command areas
//   engines (every other directory)          ai, mcp, model_router, ...
//   the shell's services                     config, task_manager, log_center
//   storage              platform            database, vectordb, media | window, tray, desktop
//   core
// The services sit beneath the engines because the engines log through
// log_center; storage and platform are side by side and never include each
// other. Directories of one layer include each other one way only: no
// directory reaches itself through its includes.
//
// On the engines' floor only the listed sideways edges stand (kSideways):
// an engine that starts to include another is a decision, made here. An
// edge may be held to the headers it exists for (dingtalk reads only the
// connection status that it shares with feishu, and the two platforms only
// the custom channel's turn). The list says what the code does, no more: an
// edge, or a header of one, that no include uses fails too.
//
// Libraries have owners too: an angle include of a library's header stands
// only in the directories that own the library, so SQLite stays inside
// storage, libcurl and posix_spawn inside core, and so on (kOwners).
//
// A `logs` row is written through Database::write (database::log_row, the
// log centre), which keeps it while another program holds the write lock:
// a direct call of Database::add_log waits out SQLite's whole busy wait
// under the database lock. Only storage calls it, and the files listed in
// kDirectLogRows.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Layer {
  std::string_view name;
  int rank;
};

constexpr Layer kCore{"core", 0}, kPlatform{"platform", 1}, kStorage{"storage", 1}, kServices{"services", 2},
    kEngines{"engines", 3}, kCommands{"commands", 4}, kLib{"lib", 5};

struct Known {
  std::string_view dir;
  Layer layer;
};
constexpr Known kKnown[] = {
    {"core", kCore},           {"platform", kPlatform},     {"database", kStorage},
    {"vectordb", kStorage},    {"media", kStorage},         {"config", kServices},
    {"task_manager", kServices}, {"log_center", kServices}, {"commands", kCommands},
    {"lib", kLib},
};

std::optional<Layer> known_layer(std::string_view dir) {
  for (const auto& k : kKnown) {
    if (k.dir == dir) return k.layer;
  }
  return std::nullopt;
}

bool may_include(const Layer& from, const Layer& to) { return to.rank < from.rank || to.name == from.name; }

// An include from one engine directory into another, and the headers it may
// name (any header of the directory when none are listed).
struct Sideways {
  std::string_view from, to;
  std::vector<std::string_view> headers;
};
const std::vector<Sideways> kSideways = {
    {"ai", "local_automation", {}},
    {"ai", "mcp", {}},
    {"ai", "search", {}},
    {"ai", "skills", {}},
    {"ai_client_factory", "ai", {}},
    {"ai_client_factory", "mcp", {}},
    {"brain_thinking", "ai", {}},
    {"brain_thinking", "ai_client_factory", {}},
    {"brain_thinking", "mcp", {}},
    {"brain_thinking", "search", {}},
    {"custom_channel", "ai", {}},
    {"custom_channel", "ai_client_factory", {}},
    {"dingtalk", "ai", {}},
    // The channel turn of a message, and a row written from the runtime.
    {"dingtalk", "custom_channel", {"custom_channel/turn.h", "custom_channel/log_async.h"}},
    // The shared connection status.
    {"dingtalk", "feishu", {"feishu/feishu_status.h"}},
    {"dingtalk", "mcp", {}},
    {"feishu", "ai", {}},
    {"feishu", "custom_channel", {"custom_channel/turn.h", "custom_channel/log_async.h"}},
    {"feishu", "mcp", {}},
    {"mcp", "runtime_manager", {}},
    {"model_router", "ai", {}},
    {"scheduler", "ai", {}},
    {"scheduler", "ai_client_factory", {}},
    {"scheduler", "brain_thinking", {}},
    {"vision_automation", "ai", {}},
    {"vision_automation", "local_automation", {}},
};

// The listed edge that lets the engine `from` include `header` of the
// engine `to`, or null.
const Sideways* sideways_allowing(const std::vector<Sideways>& allowed, std::string_view from, std::string_view to,
                                  std::string_view header) {
  for (const auto& s : allowed) {
    if (s.from != from || s.to != to) continue;
    const bool listed = s.headers.empty() || std::find(s.headers.begin(), s.headers.end(), header) != s.headers.end();
    return listed ? &s : nullptr;
  }
  return nullptr;
}

// A library's headers (the include name itself, or a folder or name stem
// before "/" or ".") and the directories that may include them.
struct Owner {
  std::string_view header;
  std::vector<std::string_view> dirs;
};
const std::vector<std::string_view> kAsioOwners = {"core", "platform", "dingtalk", "feishu", "wechat", "custom_channel"};
const Owner kOwners[] = {
    {"sqlite3", {"database", "vectordb"}},
    {"curl", {"core"}},
    {"spawn", {"core"}},
    {"boost/asio", kAsioOwners},
    {"boost/beast", kAsioOwners},
    {"gtk", {"platform"}},
    {"gdk", {"platform"}},
    {"webkit2", {"platform"}},
    {"jsc", {"platform"}},
    {"gio", {"platform"}},
    {"xcb", {"platform"}},
    {"archive", {"runtime_manager"}},
    {"archive_entry", {"runtime_manager"}},
};

// The files outside storage that may call Database::add_log, and why.
struct DirectLogRows {
  std::string_view file;  // under src/
  std::string_view why;
};
const std::vector<DirectLogRows> kDirectLogRows = {
    {"commands/log.cpp", "the \"add_log\" command answers the new row's id"},
};

// Whether the line calls a member add_log, outside a comment.
bool calls_add_log(const std::string& line) {
  const std::string code = line.substr(0, line.find("//"));
  return code.find("->add_log(") != std::string::npos || code.find(".add_log(") != std::string::npos;
}

const Owner* owner_of(std::string_view included) {
  for (const auto& o : kOwners) {
    if (!included.starts_with(o.header)) continue;
    std::string_view rest = included.substr(o.header.size());
    if (rest.empty() || rest.front() == '/' || rest.front() == '.') return &o;
  }
  return nullptr;
}

// The included name of a line and whether it is quoted, or nothing:
// `#include "x/y.h"` or `#include <x/y.h>` with any blanks around the hash;
// commented-out lines are not includes.
struct Include {
  std::string name;
  bool quoted;
};
std::optional<Include> include_of(const std::string& line) {
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return std::nullopt;
  i = line.find_first_not_of(" \t", i + 1);
  constexpr std::string_view kWord = "include";
  if (i == std::string::npos || line.compare(i, kWord.size(), kWord) != 0) return std::nullopt;
  i = line.find_first_not_of(" \t", i + kWord.size());
  if (i == std::string::npos || (line[i] != '"' && line[i] != '<')) return std::nullopt;
  const bool quoted = line[i] == '"';
  std::size_t close = line.find(quoted ? '"' : '>', i + 1);
  if (close == std::string::npos) return std::nullopt;
  return Include{line.substr(i + 1, close - i - 1), quoted};
}

struct Check {
  std::vector<std::string> upward;   // "file:line: what", sorted
  std::vector<std::string> foreign;  // libraries included outside their owners, the same way
  std::vector<std::string> sideways;  // includes between engines that kSideways does not list, the same way
  std::vector<std::string> unused;    // listed edges and headers that no include uses, "from -> to", in list order
  std::vector<std::string> cycles;  // the directories of each cycle, "a b c", sorted
  std::vector<std::string> direct_rows;  // calls of add_log outside storage and kDirectLogRows, "file:line"
};

// The directories of the includes of the tree under src, and every upward,
// foreign and unlisted sideways one.
Check check_tree(const fs::path& src, const std::vector<Sideways>& allowed = kSideways,
                 const std::vector<DirectLogRows>& direct = kDirectLogRows) {
  std::set<std::string> dirs;
  for (const auto& e : fs::directory_iterator(src)) {
    if (e.is_directory()) dirs.insert(e.path().filename().string());
  }
  auto layer_of_dir = [&](const std::string& dir) -> std::optional<Layer> {
    if (auto k = known_layer(dir)) return k;
    if (dirs.count(dir)) return kEngines;
    return std::nullopt;  // not ours (a generated header, say)
  };

  Check check;
  std::map<std::string, std::set<std::string>> edges;
  // The listed edges that includes used, each with the headers it carried.
  std::map<const Sideways*, std::set<std::string>> used;
  for (const auto& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file()) continue;
    const std::string ext = e.path().extension().string();
    if (ext != ".h" && ext != ".cpp") continue;
    const fs::path rel = fs::relative(e.path(), src);
    const std::string top = rel.begin()->string();
    const bool at_root = std::next(rel.begin()) == rel.end();
    const Layer from = at_root ? kLib : *layer_of_dir(top);

    const std::string where = "src/" + rel.generic_string();
    const std::string own_dir = at_root ? "lib" : top;
    const bool writes_rows = top == "database" || std::ranges::any_of(direct, [&](const DirectLogRows& d) {
      return d.file == rel.generic_string();
    });
    std::ifstream in(e.path());
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (!writes_rows && calls_add_log(line)) check.direct_rows.push_back(where + ":" + std::to_string(number));
      auto include = include_of(line);
      if (!include) continue;
      if (!include->quoted) {
        const Owner* owner = owner_of(include->name);
        if (!owner || std::find(owner->dirs.begin(), owner->dirs.end(), own_dir) != owner->dirs.end()) continue;
        std::string owners;
        for (auto d : owner->dirs) owners += (owners.empty() ? "" : ", ") + std::string(d);
        check.foreign.push_back(where + ":" + std::to_string(number) + ": " + own_dir + " includes <" + include->name +
                                "> (owned by " + owners + ")");
        continue;
      }
      const std::string* included = &include->name;
      std::size_t slash = included->find('/');
      if (slash == std::string::npos) continue;  // beside the file itself
      const std::string to_dir = included->substr(0, slash);
      auto to = layer_of_dir(to_dir);
      if (!to) continue;
      if (!at_root && to_dir != top) edges[top].insert(to_dir);
      if (from.name == kEngines.name && to->name == kEngines.name && to_dir != top) {
        if (const Sideways* edge = sideways_allowing(allowed, top, to_dir, *included)) {
          used[edge].insert(*included);
        } else {
          check.sideways.push_back(where + ":" + std::to_string(number) + ": " + top + " includes " + *included +
                                   " (no listed edge allows it)");
        }
      }
      if (may_include(from, *to)) continue;
      check.upward.push_back(where + ":" + std::to_string(number) + ": " +
                             std::string(from.name) + " includes " + *included + " (" + std::string(to->name) + ")");
    }
  }
  std::sort(check.upward.begin(), check.upward.end());
  std::sort(check.foreign.begin(), check.foreign.end());
  std::sort(check.sideways.begin(), check.sideways.end());
  std::sort(check.direct_rows.begin(), check.direct_rows.end());
  for (const auto& s : allowed) {
    auto it = used.find(&s);
    if (it == used.end()) {
      check.unused.push_back(std::string(s.from) + " -> " + std::string(s.to));
      continue;
    }
    for (auto header : s.headers) {
      if (!it->second.count(std::string(header))) {
        check.unused.push_back(std::string(s.from) + " -> " + std::string(header));
      }
    }
  }

  // Two directories are on one cycle when each reaches the other.
  auto reaches = [&](const std::string& a) {
    std::set<std::string> seen;
    std::vector<std::string> todo{a};
    while (!todo.empty()) {
      std::string d = todo.back();
      todo.pop_back();
      for (const auto& next : edges[d]) {
        if (seen.insert(next).second) todo.push_back(next);
      }
    }
    return seen;
  };
  std::map<std::string, std::set<std::string>> reach;
  for (const auto& [d, _] : edges) reach[d] = reaches(d);
  std::set<std::string> placed;
  for (const auto& [d, r] : reach) {
    if (placed.count(d) || !r.count(d)) continue;
    std::string cycle = d;
    for (const auto& other : r) {
      if (other != d && reach[other].count(d)) {
        cycle += " " + other;
        placed.insert(other);
      }
    }
    check.cycles.push_back(cycle);
  }
  return check;
}

TEST(Layers, CheckerFindsEveryUpwardInclude) {
  const Check check = check_tree(fs::path(SORVANE_SOURCE_DIR) / "tests/fixtures/layers/src");
  const std::vector<std::string> expected = {
      "src/ai/client.h:2: engines includes commands/run.h (commands)",
      "src/commands/run.cpp:3: commands includes lib/router.h (lib)",
      "src/core/clock.h:3: core includes database/database.h (storage)",
      "src/database/store.cpp:9: storage includes platform/dirs.h (platform)",
      "src/platform/dirs.h:3: platform includes log_center/log_center.h (services)",
  };
  EXPECT_EQ(check.upward, expected);
  // The upward includes close cycles of their own; search and ai include
  // each other inside one layer.
  EXPECT_EQ(check.cycles, (std::vector<std::string>{"ai commands lib search", "core database platform"}));
}

TEST(Layers, CheckerFindsEveryLibraryOutsideItsOwners) {
  const Check check = check_tree(fs::path(SORVANE_SOURCE_DIR) / "tests/fixtures/layers/src");
  // Storage's SQLite, a channel's Beast and core's own headers pass.
  const std::vector<std::string> expected = {
      "src/config/config.cpp:3: config includes <sqlite3.h> (owned by database, vectordb)",
      "src/dingtalk/stream.cpp:2: dingtalk includes <archive.h> (owned by runtime_manager)",
      "src/main.cpp:2: lib includes <curl/curl.h> (owned by core)",
  };
  EXPECT_EQ(check.foreign, expected);
}

TEST(Layers, CheckerFindsEveryUnlistedEngineEdge) {
  const Check check = check_tree(fs::path(SORVANE_SOURCE_DIR) / "tests/fixtures/layers/src");
  // ai -> search and dingtalk's status include are listed; search -> ai is
  // not, dingtalk -> wechat is no edge at all, and dingtalk -> feishu
  // carries only the status.
  const std::vector<std::string> expected = {
      "src/dingtalk/bot.cpp:3: dingtalk includes feishu/feishu_ws.h (no listed edge allows it)",
      "src/dingtalk/bot.cpp:4: dingtalk includes wechat/wechat.h (no listed edge allows it)",
      "src/search/engine.h:2: search includes ai/client.h (no listed edge allows it)",
  };
  EXPECT_EQ(check.sideways, expected);
  // With the edges listed, the same tree passes.
  const Check listed = check_tree(fs::path(SORVANE_SOURCE_DIR) / "tests/fixtures/layers/src",
                                  {{"ai", "search", {}},
                                   {"search", "ai", {}},
                                   {"dingtalk", "feishu", {}},
                                   {"dingtalk", "wechat", {"wechat/wechat.h"}}});
  EXPECT_TRUE(listed.sideways.empty()) << listed.sideways.front();
  EXPECT_TRUE(listed.unused.empty()) << listed.unused.front();
}

TEST(Layers, CheckerFindsEveryListedEdgeThatNoIncludeUses) {
  // A whole edge no file takes, and a header an edge lists that no file
  // names, beside edges in use.
  const Check check = check_tree(fs::path(SORVANE_SOURCE_DIR) / "tests/fixtures/layers/src",
                                 {{"ai", "search", {}},
                                  {"search", "ai", {}},
                                  {"wechat", "search", {}},
                                  {"dingtalk", "feishu", {"feishu/feishu_status.h", "feishu/feishu_ws.h"}},
                                  {"dingtalk", "wechat", {"wechat/wechat.h", "wechat/login.h"}}});
  EXPECT_EQ(check.unused, (std::vector<std::string>{"wechat -> search", "dingtalk -> wechat/login.h"}));
  EXPECT_TRUE(check.sideways.empty()) << check.sideways.front();
}

TEST(Layers, CheckerFindsEveryLogRowWrittenPastTheKeptRows) {
  // Storage's own call, a comment and a listed file pass; log_row and
  // add_logs are no direct call.
  const fs::path fixture = fs::path(SORVANE_SOURCE_DIR) / "tests/fixtures/layers/src";
  EXPECT_EQ(check_tree(fixture, kSideways, {{"ai/client.h", "listed"}}).direct_rows,
            (std::vector<std::string>{"src/commands/run.cpp:7", "src/config/config.cpp:5"}));
  EXPECT_EQ(check_tree(fixture, kSideways, {}).direct_rows,
            (std::vector<std::string>{"src/ai/client.h:8", "src/commands/run.cpp:7", "src/config/config.cpp:5"}));
}

TEST(Layers, SourceTreeIncludesOnlyDownwardWithoutCycles) {
  const Check check = check_tree(fs::path(SORVANE_SOURCE_DIR) / "src");
  std::string report;
  for (const auto& f : check.upward) report += f + "\n";
  for (const auto& c : check.cycles) report += "directories that include each other: " + c + "\n";
  for (const auto& f : check.foreign) report += f + "\n";
  for (const auto& f : check.sideways) report += f + "\n";
  for (const auto& e : check.unused) report += "listed sideways, but no include uses it: " + e + "\n";
  for (const auto& f : check.direct_rows) report += f + ": a logs row past the kept rows: use database::log_row\n";
  EXPECT_TRUE(check.upward.empty() && check.cycles.empty() && check.foreign.empty() && check.sideways.empty() &&
              check.unused.empty() && check.direct_rows.empty())
      << report;
}

}  // namespace
