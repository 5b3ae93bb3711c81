/*
 * Reads, merges and rewrites config.json, and tells whether a model key is known. Loading, saving
 * and the key check share two helpers: read_file sorts the outcome into text, missing file or
 * failure, and parse turns the text into a record. Only load_config masks the key; the other two
 * need the stored one and so call the helpers directly. A save reads the file first, lays the
 * given fields over it and then replaces the whole file.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/fs.h"
#include "core/text.h"
#include "core/dirs.h"
#include "database/database.h"

namespace config {

void read_json(core::JsonReader& r, AppConfig& c) {
  r.record("struct AppConfig").no_duplicates();
  r.opt("apiKey", c.api_key).opt("baseUrl", c.base_url).opt("model", c.model);
}

void to_json(core::OrderedJson& j, const AppConfig& c) {
  j = core::OrderedJson::object();
  j["apiKey"] = c.api_key;
  j["baseUrl"] = c.base_url;
  j["model"] = c.model;
}

Result<std::filesystem::path> get_config_dir() { return core::config_dir(); }

namespace {

enum class ReadOutcome { ok, missing, io_error };

// Reads the whole file; distinguishes "not there" from a real read failure.
ReadOutcome read_file(const std::filesystem::path& path, std::string& out, std::string& error) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means that something on the way to the file is not a directory, so the file cannot
    // exist either.
    if (errno == ENOENT || errno == ENOTDIR) return ReadOutcome::missing;
    error = std::strerror(errno);
    return ReadOutcome::io_error;
  }
  auto text = core::read_file(path);
  if (!text) {
    error = text.error();
    return ReadOutcome::io_error;
  }
  out = std::move(*text);
  return ReadOutcome::ok;
}

Result<AppConfig> parse(const std::string& text) { return core::read_json_text<AppConfig>(text); }

}  // namespace

std::string serialize_config(const AppConfig& config) {
  core::OrderedJson j = config;
  return j.dump(2);
}

Result<AppConfig> load_config() {
  auto dir = get_config_dir();
  if (!dir) return fail(dir.error());
  std::string text, error;
  switch (read_file(*dir / "config.json", text, error)) {
    case ReadOutcome::missing:
      return AppConfig{};
    case ReadOutcome::io_error:
      return fail("Failed to read config: " + error);
    case ReadOutcome::ok:
      break;
  }
  auto c = parse(text);
  if (!c) return fail("Failed to parse config: " + c.error());
  if (c->api_key) c->api_key = core::mask_key(*c->api_key);
  return c;
}

Status save_config(const AppConfig& given) {
  // Taken before this save writes anything, so the cutoff for the cleanup at the end does not come
  // after its own work.
  const auto started = std::filesystem::file_time_type::clock::now();
  auto dir = get_config_dir();
  if (!dir) return fail(dir.error());
  if (auto s = core::create_private_dir(*dir); !s) {
    return fail("Failed to create config directory: " + s.error());
  }
  const auto path = *dir / "config.json";
  AppConfig stored;
  std::string text, error;
  switch (read_file(path, text, error)) {
    case ReadOutcome::missing:
      break;
    case ReadOutcome::io_error:
      // Replacing a file we could not read would lose the user's settings.
      return fail("Failed to read config: " + error);
    case ReadOutcome::ok:
      // An unparsable file is rewritten: saving is the page's way to repair it.
      if (auto c = parse(text)) stored = *c;
      break;
  }
  // load_config hands out the key masked, so a masked key coming back means "unchanged" and must
  // not overwrite the real one. An absent field keeps its stored value, while an empty base_url or
  // model replaces it.
  if (given.api_key && !core::is_masked_key(*given.api_key)) stored.api_key = given.api_key;
  if (given.base_url) stored.base_url = given.base_url;
  if (given.model) stored.model = given.model;

  std::string out;
  // dump throws on a string that is not valid UTF-8; caught here, before the write, the existing
  // file stays as it was.
  try {
    out = serialize_config(stored);
  } catch (const std::exception& e) {
    return fail(std::string("Failed to serialize config: ") + e.what());
  }
  // Mode 0600, readable by the owner only, because the file holds the key unmasked.
  if (auto s = core::write_file_atomic(path, out, 0600); !s) {
    return fail("Failed to write config: " + s.error());
  }
  // Saves that were killed mid-write leave their temporary files behind.
  core::remove_stale_temp_files(path, started);
  return {};
}

void remove_stale_temp_files() {
  auto dir = get_config_dir();
  if (!dir) return;
  core::remove_stale_temp_files(*dir / "config.json", std::filesystem::file_time_type::clock::now());
}

bool is_configured() {
  auto dir = get_config_dir();
  if (!dir) return false;
  std::string text, error;
  if (read_file(*dir / "config.json", text, error) == ReadOutcome::ok) {
    // An absent or empty key, like a missing or unparsable file, falls through to the database.
    if (auto c = parse(text); c && c->api_key && !c->api_key->empty()) return true;
  }
  return database::Database::has_stored_api_key();
}

}  // namespace config
