#pragma once
// SettingsMemo: values derived from the settings tables (see
// Database::settings_stamp), kept by key for as long as the stamp they were
// read under holds. A get() after any commit that could have touched those
// tables, by this process or another, reads again; so does every get()
// inside a transaction, and after a read that failed.
//
// The stamp is taken before the load reads anything, so a value is never
// kept under a stamp older than a change it missed. Only the last stamp's
// values are kept; the memo of several Databases keeps those of the one
// asked last.
//
// Thread-safe. load runs outside the memo's lock and may take the database
// lock; the memo's lock is never held while the database is called.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "database/database.h"

namespace database {

template <class T>
class SettingsMemo {
 public:
  // The value kept for `key`, else load(complete)'s: load sets complete to
  // false when one of its reads failed, and that value is used once.
  template <class Load>
  std::shared_ptr<const T> get(Database& db, const std::string& key, Load&& load) {
    const std::optional<Database::SettingsStamp> stamp = db.settings_stamp();
    if (stamp) {
      std::lock_guard lock(mutex_);
      if (stamp_ == stamp) {
        if (auto it = values_.find(key); it != values_.end()) return it->second;
      }
    }
    bool complete = true;
    std::shared_ptr<const T> value = std::make_shared<const T>(load(complete));
    if (!stamp || !complete) return value;
    std::lock_guard lock(mutex_);
    if (stamp_ != stamp) {
      values_.clear();
      stamp_ = stamp;
    }
    values_[key] = value;
    return value;
  }

 private:
  std::mutex mutex_;
  std::optional<Database::SettingsStamp> stamp_;
  std::map<std::string, std::shared_ptr<const T>> values_;
};

}  // namespace database
