// memory_categories and the category tree (declared and derived).
#include <set>

#include <nlohmann/json.hpp>

#include "db_test_util.h"

namespace {

using database::CategoryTreeNode;
using dbtest::Fresh;
using dbtest::must;

// The rows differ in nothing but their category, so the counts in a tree depend only on the names
// and numbers passed here. An n of 0 adds nothing.
void memories(database::Database& db, const std::string& category, int n) {
  for (int i = 0; i < n; ++i) must(db.add_brain_memory(category, "m", 1));
}

// "name(own/total)[children]" for comparing shapes at a glance.
std::string shape(const std::vector<CategoryTreeNode>& nodes) {
  std::string out;
  // Nodes are joined in the order given and never sorted here, so comparing the string checks the
  // tree's ordering as well as its counts. An empty list gives an empty string.
  for (const auto& n : nodes) {
    if (!out.empty()) out += " ";
    out += n.name + "(" + std::to_string(n.memory_count) + "/" +
           std::to_string(n.total_memory_count) + ")";
    // A node without children gets no brackets, so a leaf reads life(4/4) and a group reads
    // work(3/6)[...].
    if (!n.children.empty()) out += "[" + shape(n.children) + "]";
  }
  return out;
}

// Walks the tree depth first and puts a node's id before those of its children. Flattening the
// levels into one list lets the caller check ids across the whole tree at once.
void collect_ids(const std::vector<CategoryTreeNode>& nodes, std::vector<int64_t>& out) {
  for (const auto& n : nodes) {
    out.push_back(n.id);
    collect_ids(n.children, out);
  }
}

TEST(CategoryTree, DerivedFromMemoryTexts) {
  struct Case {
    std::vector<std::pair<std::string, int>> memories;
    std::string tree;
  };
  // A text splits at its first hyphen. In the second case the plain work rows give the group its
  // own count of 3, and the members add 2 and 1 for a total of 6. A group that exists only through
  // its members has an own count of 0. In the last case the empty text on one side of the hyphen
  // stays as an empty name, so -lead falls under a nameless group.
  const Case cases[] = {
      {{}, ""},
      {{{"work", 3}, {"work-meeting", 2}, {"work-notes", 1}, {"life", 4}},
       "life(4/4) work(3/6)[meeting(2/2) notes(1/1)]"},
      {{{"a-b-c", 1}}, "a(0/1)[b-c(1/1)]"},  // one level only
      {{{"Zeta", 1}, {"alpha", 1}, {"Beta-x", 1}, {"a", 2}},
       "Beta(0/1)[x(1/1)] Zeta(1/1) a(2/2) alpha(1/1)"},  // byte order
      {{{"-lead", 1}, {"trail-", 2}}, "(0/1)[lead(1/1)] trail(0/2)[(2/2)]"},
  };
  for (const auto& c : cases) {
    // Each case needs an empty database, since rows left by an earlier case would be counted
    // again.
    Fresh f;
    ASSERT_TRUE(f.db);
    for (const auto& [category, n] : c.memories) memories(*f.db, category, n);
    auto tree = must(f.db->get_memory_category_tree());
    EXPECT_EQ(shape(tree), c.tree);
    std::vector<int64_t> ids;
    collect_ids(tree, ids);
    // A derived node has no category row behind it. Keeping its id below -1 means it can equal
    // neither -1 nor the positive id of a stored row.
    for (auto id : ids) EXPECT_LT(id, -1) << c.tree;
    // The set drops duplicates, so equal sizes mean that no id occurs twice at any level.
    EXPECT_EQ(std::set<int64_t>(ids.begin(), ids.end()).size(), ids.size()) << "distinct: " << c.tree;
    for (const auto& n : tree) {
      EXPECT_FALSE(n.icon || n.color || n.description) << n.name;
    }
  }
}

TEST(CategoryTree, DerivedNumbersMembersBeforeTheirGroup) {
  Fresh f;
  ASSERT_TRUE(f.db);
  memories(*f.db, "work-meeting", 1);
  memories(*f.db, "work-notes", 1);
  memories(*f.db, "life", 1);
  auto tree = must(f.db->get_memory_category_tree());
  // This has to stop the test on a mismatch, because the lines below index the tree by position.
  ASSERT_EQ(shape(tree), "life(1/1) work(0/2)[meeting(1/1) notes(1/1)]");
  const auto& work = tree[1];
  // Ids count downwards as they are handed out, so a greater id was given earlier. Members being
  // greater than work means they were numbered first.
  for (const auto& child : work.children) EXPECT_GT(child.id, work.id);
  // life sorts first in the tree but has the lower id, so numbering order and display order are
  // separate things.
  EXPECT_LT(tree[0].id, work.id) << "groups are numbered before ungrouped names";
  // The ordered JSON type keeps keys in insertion order, so the dump fixes the order of the fields
  // too. Absent values must appear as null and a leaf's children as an empty array.
  core::OrderedJson j = tree[0];
  EXPECT_EQ(j.dump(), "{\"id\":" + std::to_string(tree[0].id) +
                          ",\"name\":\"life\",\"icon\":null,\"color\":null,\"description\":null,"
                          "\"memory_count\":1,\"total_memory_count\":1,\"children\":[]}");
}

// With declared rows present, the tree is made of those rows and the memory texts only supply
// counts. Work-x therefore creates no node.
TEST(CategoryTree, DeclaredTreeCountsByName) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto work = must(db.add_memory_category("Work", std::nullopt, "💼", "#123456", "day job"));
  auto projects = must(db.add_memory_category("Projects", work, std::nullopt, std::nullopt, std::nullopt));
  must(db.add_memory_category("Archive", projects, std::nullopt, std::nullopt, std::nullopt));
  must(db.add_memory_category("Home", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  memories(db, "Projects", 5);
  memories(db, "Work", 2);
  memories(db, "Work-x", 4);  // grouped texts count only for an exact name now
  memories(db, "home", 1);    // names match exactly

  auto tree = must(db.get_memory_category_tree());
  // Work has 2 of its own, and Projects adds 5 and Archive 0, which makes 7. The four Work-x rows
  // and the lowercase home row appear in no count.
  EXPECT_EQ(shape(tree), "Home(0/0) Work(2/7)[Projects(5/5)[Archive(0/0)]]");
  ASSERT_EQ(tree.size(), 2u);
  // A declared node carries the id of its row, unlike the negative ids of a derived tree.
  EXPECT_EQ(tree[1].id, work);
  EXPECT_EQ(tree[1].icon, std::optional<std::string>("💼"));
  EXPECT_EQ(tree[1].children[0].id, projects);
  core::OrderedJson j = tree[1];
  EXPECT_EQ(j["description"], "day job");
  // Archive sits on the third level, deeper than the single level of members a derived tree has.
  EXPECT_EQ(j["children"][0]["children"][0]["name"], "Archive");
  EXPECT_EQ(j["children"][0]["children"][0]["children"], core::OrderedJson::array());
}

TEST(CategoryTree, SameNamesShareCountsAndChildrenSortByName) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto root = must(db.add_memory_category("root", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // The names are added out of order, so the expected B, a, ab, b can only come from sorting by
  // bytes.
  for (const char* name : {"b", "a", "B", "ab"}) {
    must(db.add_memory_category(name, root, std::nullopt, std::nullopt, std::nullopt));
  }
  must(db.add_memory_category("a", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  memories(db, "a", 3);
  auto tree = must(db.get_memory_category_tree());
  // Counting goes by name, so the same three memories show up at both nodes called a. Summing the
  // totals of the two roots would give 6 for 3 memories.
  EXPECT_EQ(shape(tree), "a(3/3) root(0/3)[B(0/0) a(3/3) ab(0/0) b(0/0)]");
}

TEST(CategoryTree, OrphansAndCyclesAreLeftOut) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto top = must(db.add_memory_category("top", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  must(db.add_memory_category("kid", top, std::nullopt, std::nullopt, std::nullopt));
  // Rows the operations could never write: the shell does not enforce the
  // reference.
  f.cli("INSERT INTO memory_categories (id, name, parent_id, created_at) VALUES "
        "(50, 'orphan', 999, 'x'), (51, 'under-orphan', 50, 'x'),"
        "(60, 'loop1', 61, 'x'), (61, 'loop2', 60, 'x'), (62, 'under-loop', 60, 'x');");
  memories(db, "orphan", 2);
  memories(db, "loop1", 2);
  memories(db, "kid", 1);
  auto tree = must(db.get_memory_category_tree());
  // The memories of orphan and loop1 add to no total, because their nodes are not in the tree.
  EXPECT_EQ(shape(tree), "top(0/1)[kid(1/1)]");
  // Two rows added through the handle and five from the shell make seven.
  EXPECT_EQ(must(db.get_memory_categories()).size(), 7u) << "the lists still show them";
  // loop2 and under-loop both name 60 as their parent, and this lookup goes only one level down,
  // so the loop does no harm to it.
  EXPECT_EQ(must(db.get_category_children(int64_t{60})).size(), 2u);
}

TEST(MemoryCategories, ListsAndChildren) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  auto z = must(db.add_memory_category("zoo", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  auto a = must(db.add_memory_category("art", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  auto z2 = must(db.add_memory_category("lions", z, std::nullopt, std::nullopt, std::nullopt));
  must(db.add_memory_category("bears", z, std::nullopt, std::nullopt, std::nullopt));
  must(db.add_memory_category("paint", a, std::nullopt, std::nullopt, std::nullopt));

  auto names = [](const std::vector<database::MemoryCategory>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.name);
    return out;
  };
  // zoo (id 1) is the lower parent id, so its children come before art's.
  EXPECT_EQ(names(must(db.get_memory_categories())),
            (std::vector<std::string>{"art", "zoo", "bears", "lions", "paint"}));
  // No parent means the rows whose parent_id is NULL. A plain SQL equality would match none of
  // them.
  EXPECT_EQ(names(must(db.get_category_children(std::nullopt))),
            (std::vector<std::string>{"art", "zoo"}));
  EXPECT_EQ(names(must(db.get_category_children(z))), (std::vector<std::string>{"bears", "lions"}));
  EXPECT_TRUE(must(db.get_category_children(z2)).empty()) << "a leaf";
  // An id without a row gives an empty list, not an error, just as a leaf does.
  EXPECT_TRUE(must(db.get_category_children(int64_t{12345})).empty());

  auto roots = must(db.get_category_children(std::nullopt));
  const auto& art = roots[0];
  EXPECT_EQ(art.parent_id, std::nullopt);
  EXPECT_FALSE(art.icon || art.color || art.description);
  dbtest::expect_now_stamp(art.created_at);
  core::OrderedJson j = art;
  EXPECT_EQ(j.dump(), "{\"id\":" + std::to_string(a) +
                          ",\"name\":\"art\",\"parent_id\":null,\"icon\":null,\"color\":null,"
                          "\"description\":null,\"created_at\":\"" + art.created_at + "\"}");
}

TEST(MemoryCategories, MissingParentIsRefused) {
  Fresh f;
  ASSERT_TRUE(f.db);
  auto& db = *f.db;
  // There is no row 77, so the insert breaks the foreign key. The handle enforces the reference
  // and passes on SQLite's own error text.
  auto r = db.add_memory_category("lost", 77, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "FOREIGN KEY constraint failed");
  EXPECT_TRUE(must(db.get_memory_categories()).empty());
  must(db.add_memory_category("dup", std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(db.add_memory_category("dup", std::nullopt, std::nullopt, std::nullopt, std::nullopt))
      << "names may repeat";
}

}  // namespace
