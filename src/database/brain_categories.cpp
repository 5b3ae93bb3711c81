// memory_categories and the category tree. Memories belong to a node by
// their category text alone; category_id is not consulted.
#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/time.h"
#include "database/brain_rows.h"

namespace database {

namespace {

// Serves memory categories as flat lists and as a tree with memory counts. The tree method loads
// the declared rows and counts memories per category text, then takes one of two paths. With
// declared rows, each gets the count for its name and the parent links form the tree; with none, a
// tree is derived from the texts themselves. Both paths give a node its own count and a total that
// includes its descendants, with siblings sorted by name. The column list here and the row mapper
// must keep the same order.
constexpr const char* kCategoryColumns =
    "id, name, parent_id, icon, color, description, created_at";

MemoryCategory category_row(sql::Row& r) {
  return MemoryCategory{r.i64(0),      r.text(1),     r.opt_i64(2), r.opt_text(3),
                        r.opt_text(4), r.opt_text(5), r.text(6)};
}

// std::string compares bytes as unsigned char, as the stored names sort.
void sort_by_name(std::vector<CategoryTreeNode>& nodes) {
  // The sort is stable, so siblings with equal names keep the order they were built in.
  std::stable_sort(nodes.begin(), nodes.end(),
                   [](const CategoryTreeNode& a, const CategoryTreeNode& b) { return a.name < b.name; });
}

// A table row on its way into the tree; parent_id is held beside the node because it is needed
// only for linking.
struct DeclaredRow {
  int64_t id;
  std::optional<int64_t> parent_id;
  CategoryTreeNode node;
};

// Builds each root's subtree without recursion: the chain of parents in the
// table has no bound. Rows not reachable from a root (a missing parent, a
// cycle) are never visited.
std::vector<CategoryTreeNode> declared_tree(std::vector<DeclaredRow> rows) {
  std::unordered_map<int64_t, CategoryTreeNode> nodes;
  std::unordered_map<int64_t, std::vector<int64_t>> children;
  std::vector<int64_t> roots;
  for (auto& row : rows) {
    // The node is moved out of the row; id and parent_id are plain values and stay usable below.
    nodes.emplace(row.id, std::move(row.node));
    if (row.parent_id) {
      children[*row.parent_id].push_back(row.id);
    } else {
      roots.push_back(row.id);
    }
  }

  // One node under construction. It stays on the stack until its children are finished, taking the
  // place of a recursive call.
  struct Frame {
    int64_t id;
    size_t next = 0;  // index of the next child to build
    std::vector<CategoryTreeNode> built;
  };
  std::vector<CategoryTreeNode> result;
  for (int64_t root : roots) {
    std::vector<Frame> stack;
    stack.push_back(Frame{root});
    while (!stack.empty()) {
      // This reference dies as soon as the stack grows or shrinks, so nothing below may use it
      // after a push or a pop.
      Frame& top = stack.back();
      auto kids = children.find(top.id);
      if (kids != children.end() && top.next < kids->second.size()) {
        // next advances before the push, so on return to this frame the following child is taken.
        int64_t child = kids->second[top.next++];
        stack.push_back(Frame{child});
        continue;
      }
      // Reached once the children are built, so their totals are final. A node with 2 memories of
      // its own and children totalling 3 and 4 gets 9.
      int64_t sum = 0;
      for (const auto& c : top.built) sum += c.total_memory_count;
      // The find cannot miss: ids in roots and children come from rows that were also put into
      // nodes, and with unique ids a node is taken out once.
      auto it = nodes.find(top.id);
      CategoryTreeNode node = std::move(it->second);
      nodes.erase(it);
      node.total_memory_count = node.memory_count + sum;
      node.children = std::move(top.built);
      sort_by_name(node.children);
      stack.pop_back();
      // An empty stack means the finished node was the root; otherwise the frame now on top is its
      // parent.
      if (stack.empty()) {
        result.push_back(std::move(node));
      } else {
        stack.back().built.push_back(std::move(node));
      }
    }
  }
  sort_by_name(result);
  return result;
}

// One level of "group-member" texts, split at the first "-". Ids count down
// from -2: members before their group, groups before the ungrouped names.
std::vector<CategoryTreeNode> derived_tree(const std::map<std::string, int64_t>& counts) {
  std::map<std::string, std::vector<std::pair<std::string, int64_t>>> groups;
  std::map<std::string, int64_t> ungrouped;
  for (const auto& [text, count] : counts) {
    // Only the first dash splits: "a-b-c" is member "b-c" of group "a", and "-x" is member "x" of
    // a group with an empty name.
    auto dash = text.find('-');
    if (dash == std::string::npos) {
      ungrouped[text] = count;
    } else {
      groups[text.substr(0, dash)].emplace_back(text.substr(dash + 1), count);
    }
  }

  int64_t counter = -1;
  // Pre-decrement makes the first id -2. Negative ids keep derived nodes apart from positive table
  // ids. They follow the order of the texts, so they can change when categories come or go and
  // must not be stored.
  auto next_id = [&counter] { return --counter; };
  auto leaf = [&](const std::string& name, int64_t count) {
    CategoryTreeNode n;
    n.id = next_id();
    n.name = name;
    n.memory_count = n.total_memory_count = count;
    return n;
  };

  std::vector<CategoryTreeNode> result;
  // With work 2, work-api 3, work-db 4 and home 1: api gets -2, db -3, work -4 with own count 2
  // and total 9, and home -5.
  for (const auto& [group, members] : groups) {
    int64_t own = 0;
    if (auto it = ungrouped.find(group); it != ungrouped.end()) {
      own = it->second;
      // Erasing the name stops the last loop from adding it again as a separate leaf.
      ungrouped.erase(it);
    }
    std::vector<CategoryTreeNode> kids;
    int64_t sum = 0;
    for (const auto& [member, count] : members) {
      // Members take their ids here, before the sort, so ids follow the map's order and the sort
      // moves only positions.
      kids.push_back(leaf(member, count));
      sum += count;
    }
    sort_by_name(kids);
    CategoryTreeNode node;
    node.id = next_id();
    node.name = group;
    node.memory_count = own;
    node.total_memory_count = own + sum;
    node.children = std::move(kids);
    result.push_back(std::move(node));
  }
  for (const auto& [name, count] : ungrouped) result.push_back(leaf(name, count));
  // Groups and single names were appended in two runs; this merges them into one name order.
  sort_by_name(result);
  return result;
}

}  // namespace

Result<std::vector<MemoryCategory>> Database::get_memory_categories() {
  auto [lock, conn] = impl_->locked();
  // Root categories come first, then rows grouped by parent id, by name within a group.
  return conn.query_list<MemoryCategory>(std::string("SELECT ") + kCategoryColumns +
                                             " FROM memory_categories ORDER BY parent_id NULLS FIRST, name",
                                         category_row);
}

Result<int64_t> Database::add_memory_category(const std::string& name,
                                              std::optional<int64_t> parent_id,
                                              const std::optional<std::string>& icon,
                                              const std::optional<std::string>& color,
                                              const std::optional<std::string>& description) {
  auto [lock, conn] = impl_->locked();
  auto r = conn.execute(
      "INSERT INTO memory_categories (name, parent_id, icon, color, description, created_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      name, parent_id, icon, color, description, core::now_rfc3339());
  return brain::inserted(conn, r);
}

Result<std::vector<MemoryCategory>> Database::get_category_children(
    std::optional<int64_t> parent_id) {
  auto [lock, conn] = impl_->locked();
  const std::string select = std::string("SELECT ") + kCategoryColumns + " FROM memory_categories ";
  // An absent parent means the roots. It needs its own statement because "parent_id = NULL" is not
  // true for a row in SQL.
  if (parent_id) {
    return conn.query_list<MemoryCategory>(select + "WHERE parent_id = ?1 ORDER BY name",
                                           category_row, *parent_id);
  }
  return conn.query_list<MemoryCategory>(select + "WHERE parent_id IS NULL ORDER BY name",
                                         category_row);
}

Result<std::vector<CategoryTreeNode>> Database::get_memory_category_tree() {
  auto [lock, conn] = impl_->locked();
  auto rows = conn.query_list<DeclaredRow>(
      "SELECT id, name, parent_id, icon, color, description FROM memory_categories ORDER BY name",
      [](sql::Row& r) {
        // The counts are left unset here; they are filled in after the second query.
        DeclaredRow row{r.i64(0), r.opt_i64(2), {}};
        row.node.id = row.id;
        row.node.name = r.text(1);
        row.node.icon = r.opt_text(3);
        row.node.color = r.opt_text(4);
        row.node.description = r.opt_text(5);
        return row;
      });
  if (!rows) return fail(rows.error());

  std::map<std::string, int64_t> counts;
  auto stmt = conn.prepare("SELECT category, COUNT(*) FROM brain_memories GROUP BY category");
  if (!stmt) return fail(stmt.error());
  for (;;) {
    auto more = stmt->step();
    if (!more || !*more) break;  // unreadable count rows are skipped
    sql::Row row = stmt->row();
    std::string category = row.text(0);
    int64_t count = row.i64(1);
    if (row.ok()) counts[std::move(category)] = count;
  }

  // One declared category is enough to switch off the derived tree; from then on, a text that
  // matches no declared name appears nowhere in the result.
  if (rows->empty()) return derived_tree(counts);
  for (auto& row : *rows) {
    // A category without memories is kept with 0. The total starts as the node's own count and is
    // recomputed when the tree is built.
    auto it = counts.find(row.node.name);
    row.node.memory_count = row.node.total_memory_count = it == counts.end() ? 0 : it->second;
  }
  return declared_tree(std::move(*rows));
}

}  // namespace database
