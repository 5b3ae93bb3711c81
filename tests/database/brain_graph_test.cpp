// The entity graph: entities, relations and memory links.
#include <thread>

#include <nlohmann/json.hpp>

#include "db_test_util.h"

namespace {

using dbtest::Fresh;
using dbtest::must;

// Calling this again with the same name and type raises the mention count instead of adding a row.
// The search test below relies on that to rank its entities.
int64_t entity(database::Database& db, const std::string& name, const std::string& type = "person") {
  return must(db.upsert_entity(name, type, std::nullopt));
}

TEST(EntityGraph, UpsertCountsMentions) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto id = must(db.upsert_entity("Alice", "person", "a colleague"));
  // A limit of -1 means no limit.
  auto first = must(db.get_all_entities(-1));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].mention_count, 1);
  // The insert writes one and the same stamp to both fields. Only a later mention moves them
  // apart.
  EXPECT_EQ(first[0].first_seen_at, first[0].last_seen_at);
  dbtest::expect_now_stamp(first[0].first_seen_at);

  // The stamps are compared with a strict greater-than below, so the second mention must fall on a
  // later clock reading than the first.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  // The same name and type find the existing row, so its id comes back and no second row appears.
  EXPECT_EQ(must(db.upsert_entity("Alice", "person", std::nullopt)), id);
  auto second = must(db.get_all_entities(-1))[0];
  EXPECT_EQ(second.mention_count, 2);
  EXPECT_EQ(second.first_seen_at, first[0].first_seen_at);
  EXPECT_GT(second.last_seen_at, first[0].last_seen_at);
  EXPECT_EQ(second.description, std::optional<std::string>("a colleague")) << "absent keeps";

  must(db.upsert_entity("Alice", "person", ""));
  EXPECT_EQ(must(db.get_all_entities(-1))[0].description, std::optional<std::string>(""))
      << "an empty text replaces";

  // Byte-exact names, and one name under two types: separate rows.
  auto lower = entity(db, "alice");
  auto other_type = entity(db, "Alice", "project");
  EXPECT_NE(lower, id);
  EXPECT_NE(other_type, id);
  // The three rows are Alice as a person, alice as a person and Alice as a project. The key is the
  // pair of name and type.
  EXPECT_EQ(must(db.get_all_entities(-1)).size(), 3u);

  // second is a copy taken before the upsert with the empty text. It therefore still holds the old
  // description and a count of 2, although the row itself has moved on to 3.
  core::OrderedJson j = second;
  EXPECT_EQ(j.dump(), "{\"id\":" + std::to_string(id) +
                          ",\"name\":\"Alice\",\"entity_type\":\"person\","
                          "\"description\":\"a colleague\",\"first_seen_at\":\"" +
                          second.first_seen_at + "\",\"last_seen_at\":\"" + second.last_seen_at +
                          "\",\"mention_count\":2}");
}

TEST(EntityGraph, RelatedEntitiesBothWays) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto a = entity(db, "A");
  auto b = entity(db, "B");
  auto c = entity(db, "C");
  auto mem = must(db.add_brain_memory("people", "A works with B", 1));
  // The relations point from A to B, from C to A and from C to itself, so A is once a source and
  // once a target.
  auto ab = must(db.add_relation(a, b, "works_with", "same team", mem));
  auto ca = must(db.add_relation(c, a, "manages", std::nullopt, std::nullopt));
  auto self = must(db.add_relation(c, c, "knows", std::nullopt, std::nullopt));
  // add_relation takes no weight and a new relation starts at 1.0, so the heavier one is set
  // directly in the table.
  must(db.execute_raw("UPDATE memory_relations SET weight = 2.5 WHERE id = " + std::to_string(ca)));

  struct Case {
    int64_t of;
    std::vector<std::pair<int64_t, int64_t>> want;  // (relation id, other end), heaviest first
  };
  // ca comes first wherever it appears, because 2.5 outweighs 1.0. C is both ends of self, yet
  // that relation is listed once, with C as its own other end. An unknown id gives an empty list.
  const Case cases[] = {
      {a, {{ca, c}, {ab, b}}},
      {b, {{ab, a}}},
      {c, {{ca, a}, {self, c}}},
      {999, {}},
  };
  for (const auto& cs : cases) {
    auto got = must(db.get_related_entities(cs.of));
    std::vector<std::pair<int64_t, int64_t>> pairs;
    for (const auto& [rel, other] : got) pairs.emplace_back(rel.id, other.id);
    EXPECT_EQ(pairs, cs.want) << "entity " << cs.of;
  }

  // B is the target of this relation, so the entity paired with it must be the source, A. The
  // relation itself keeps its stored direction.
  auto from_b = must(db.get_related_entities(b));
  ASSERT_EQ(from_b.size(), 1u);
  const auto& [rel, other] = from_b[0];
  EXPECT_EQ(rel.source_entity_id, a);
  EXPECT_EQ(rel.target_entity_id, b);
  EXPECT_EQ(rel.weight, 1.0);
  EXPECT_EQ(rel.memory_id, std::optional<int64_t>(mem));
  EXPECT_EQ(rel.description, std::optional<std::string>("same team"));
  EXPECT_EQ(other.name, "A");

  // Deleting the memory keeps the relation but forgets where it came from.
  must(db.delete_brain_memory(mem));
  EXPECT_EQ(must(db.get_related_entities(b))[0].first.memory_id, std::nullopt);

  // The same relation twice is two rows.
  must(db.add_relation(a, b, "works_with", "same team", std::nullopt));
  EXPECT_EQ(must(db.get_related_entities(b)).size(), 2u);
  // A now has the relation from C and both rows to B.
  EXPECT_EQ(must(db.get_related_entities(a)).size(), 3u);
}

TEST(EntityGraph, RelationsNeedExistingEnds) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto a = entity(db, "A");
  struct Case {
    int64_t source, target;
    std::optional<int64_t> memory;
  };
  // Each case breaks one reference: the target, the source, then the memory. The last one has
  // valid ends, so only the memory can be the reason for the refusal.
  const Case cases[] = {{a, 42, std::nullopt}, {42, a, std::nullopt}, {a, a, 42}};
  for (const auto& c : cases) {
    auto r = db.add_relation(c.source, c.target, "x", std::nullopt, c.memory);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "FOREIGN KEY constraint failed");
  }
  // The shell prints the count followed by a newline. None of the three refused inserts left a row
  // behind.
  EXPECT_EQ(f.cli("SELECT COUNT(*) FROM memory_relations;"), "0\n");
}

TEST(EntityGraph, MemoryLinks) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto a = entity(db, "A");
  auto m1 = must(db.add_brain_memory("c", "first", 1));
  auto m2 = must(db.add_brain_memory("c", "second", 1));
  auto m3 = must(db.add_brain_memory("c", "third", 1));
  // In a new database the ids are 1 to 3, which become the days 01 to 03. The pattern yields a
  // valid date only for single-digit ids.
  must(db.execute_raw("UPDATE brain_memories SET created_at = '2024-01-0' || id || 'T00:00:00+00:00'"));
  // The links are made in the order first, third, second. The expected newest-first list can
  // therefore come only from the memories' own dates.
  db.link_entity_to_memory(a, m1);
  db.link_entity_to_memory(a, m3);
  db.link_entity_to_memory(a, m2);
  // The shell's output keeps its trailing newline, so the comparison below can append this text to
  // the count as it stands.
  auto stamp = f.cli("SELECT created_at FROM entity_memory_links WHERE memory_id = " +
                     std::to_string(m1) + ";");
  db.link_entity_to_memory(a, m1);  // kept as it was
  // A count of 1 with the old stamp shows that linking again neither added a row nor refreshed the
  // existing one.
  EXPECT_EQ(f.cli("SELECT COUNT(*), MIN(created_at) FROM entity_memory_links WHERE memory_id = " +
                  std::to_string(m1) + ";"),
            "1|" + stamp);
  db.link_entity_to_memory(999, m1);  // names nothing: silently dropped
  db.link_entity_to_memory(a, 999);
  EXPECT_EQ(f.cli("SELECT COUNT(*) FROM entity_memory_links;"), "3\n");

  // The query runs again on each call, so the same check works before and after the deletion.
  auto contents = [&] {
    std::vector<std::string> out;
    for (const auto& m : must(db.get_entity_memories(a))) out.push_back(m.content);
    return out;
  };
  EXPECT_EQ(contents(), (std::vector<std::string>{"third", "second", "first"}));
  must(db.delete_brain_memory(m2));
  // Deleting a memory takes it out of the entity's list and leaves the others in order.
  EXPECT_EQ(contents(), (std::vector<std::string>{"third", "first"}));
  EXPECT_TRUE(must(db.get_entity_memories(999)).empty());
}

TEST(EntityGraph, SearchAndListByMentions) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // The repeated upserts give Linux three mentions, Alice two, and Bob and 50%_off one each.
  for (int i = 0; i < 3; ++i) entity(db, "Linux", "tool");
  for (int i = 0; i < 2; ++i) entity(db, "Alice");
  entity(db, "Bob");
  entity(db, "50%_off", "offer");

  // A failed search is recorded as a test failure and returned as an empty list, so the remaining
  // cases still run.
  auto names = [](const Result<std::vector<database::MemoryEntity>>& r) {
    std::vector<std::string> out;
    if (!r) {
      ADD_FAILURE() << r.error();
      return out;
    }
    for (const auto& e : *r) out.push_back(e.name);
    return out;
  };
  struct Case {
    std::string query;
    int64_t limit;
    std::vector<std::string> want;
  };
  // The query may match anywhere in a name, which is how li finds both Linux and Alice. The limit
  // cuts the list after ranking: 1 leaves only Linux, 0 leaves nothing and -1 removes the bound.
  const Case cases[] = {
      {"li", 10, {"Linux", "Alice"}},  // ASCII case ignored, most mentioned first
      {"LI", 1, {"Linux"}},
      {"l_n", 10, {"Linux"}},          // "_" stays a wildcard
      {"%", -1, {"Linux", "Alice", "Bob", "50%_off"}},
      {"", -1, {"Linux", "Alice", "Bob", "50%_off"}},
      {"0%_o", 10, {"50%_off"}},
      {"zzz", 10, {}},
      {"li", 0, {}},
  };
  for (const auto& c : cases) {
    auto got = names(db.search_entities(c.query, c.limit));
    if (c.query.empty() || c.query == "%") {
      // Bob and 50%_off tie on one mention: no defined order between them.
      ASSERT_EQ(got.size(), 4u);
      // Only the first two places are fixed, by three and two mentions.
      EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 2),
                std::vector<std::string>(c.want.begin(), c.want.begin() + 2));
      continue;
    }
    EXPECT_EQ(got, c.want) << "query " << c.query << " limit " << c.limit;
  }
  EXPECT_EQ(names(db.get_all_entities(2)), (std::vector<std::string>{"Linux", "Alice"}));
  EXPECT_EQ(must(db.get_all_entities(-1)).size(), 4u);
  EXPECT_TRUE(must(db.get_all_entities(0)).empty());
}

TEST(EntityGraph, GraphByName) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // An unknown name is a success that holds no graph, not an error.
  EXPECT_EQ(must(db.get_entity_graph("nobody")), std::nullopt);
  auto lone = entity(db, "Lone");
  auto g = must(db.get_entity_graph("Lone"));
  ASSERT_TRUE(g);
  EXPECT_EQ(g->entity.id, lone);
  // An entity without relations still has a graph, with an empty list.
  EXPECT_TRUE(g->relations.empty());

  auto a = entity(db, "A");
  auto b = entity(db, "B");
  // The relation runs from B to A but is looked up from A, so the paired entity is its source.
  auto rel = must(db.add_relation(b, a, "likes", std::nullopt, std::nullopt));
  g = must(db.get_entity_graph("A"));
  ASSERT_TRUE(g);
  ASSERT_EQ(g->relations.size(), 1u);
  EXPECT_EQ(g->relations[0].first.id, rel);
  EXPECT_EQ(g->relations[0].second.id, b);

  // A relation and its other end become a two-element array, with the relation first.
  core::OrderedJson j = *g;
  ASSERT_TRUE(j["relations"][0].is_array());
  ASSERT_EQ(j["relations"][0].size(), 2u);
  // The weight must print as 1.0, so it stays a floating-point number in JSON. The two absent
  // fields are written as null.
  EXPECT_EQ(j["relations"][0][0].dump(),
            "{\"id\":" + std::to_string(rel) + ",\"source_entity_id\":" + std::to_string(b) +
                ",\"target_entity_id\":" + std::to_string(a) +
                ",\"relation_type\":\"likes\",\"description\":null,\"weight\":1.0,"
                "\"memory_id\":null,\"created_at\":\"" + g->relations[0].first.created_at + "\"}");
  EXPECT_EQ(j["relations"][0][1]["name"], "B");
  EXPECT_EQ(j["entity"]["name"], "A");
  EXPECT_EQ(j.begin().key(), "entity");
}

}  // namespace
