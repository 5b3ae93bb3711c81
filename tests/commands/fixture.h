#pragma once
// A fresh database in a temporary HOME behind the real command table, for
// tests that drive command areas by name.
#include <gtest/gtest.h>

#include <memory>

#include "database/database.h"
#include "lib/router.h"
#include "support/invoke.h"
#include "support/temp_home.h"

namespace cmdtest {

struct Fixture {
  testing_support::TempHome home;
  std::shared_ptr<database::Database> db;
  testing_support::TestApp app{home.data_dir()};
  lib::Router router;

  Fixture() {
    auto r = database::Database::open();
    if (!r) ADD_FAILURE() << "open failed: " << r.error();
    if (r) db = *r;
    router.set_database(db);
    router.set_app(&app);
  }

  commands::Answer call(const std::string& name, const std::string& payload = "{}") {
    return testing_support::invoke(router, name, payload);
  }
  nlohmann::ordered_json json(const std::string& name, const std::string& payload = "{}") {
    return testing_support::invoke_json(router, name, payload);
  }
  std::string error(const std::string& name, const std::string& payload = "{}") {
    return testing_support::invoke_error(router, name, payload);
  }
};

}  // namespace cmdtest
