#pragma once
// A fresh database in a temporary HOME and a fresh services set (made
// current while the fixture lives) behind the real command table, for tests
// that drive command areas by name.
#include <gtest/gtest.h>

#include <memory>

#include "core/services.h"
#include "database/database.h"
#include "lib/router.h"
#include "support/invoke.h"
#include "support/temp_home.h"

namespace cmdtest {

struct Fixture {
  // First, so that it outlives everything handed it.
  core::Services services;
  core::CurrentServices current{services};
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
    router.set_services(&services);
  }
  // The set's stop first, as at quit: the jobs it owns end while the app,
  // the database and the home they use are still there.
  ~Fixture() { services.stop(); }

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
