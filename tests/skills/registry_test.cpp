/*
 * Covers looking skills up by name, replacing one, building the registry lazily under contention,
 * and the texts skills expose: error display, input schemas and the translator's instruction. The
 * lookup test reads the shared registry, while the tests that register skills work on registries
 * of their own, so the shared one keeps its three entries.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <thread>

#include "skills/calculator.h"
#include "skills/skill.h"
#include "skills/translator.h"

namespace {

using namespace skills;
using nlohmann::json;

TEST(SkillRegistry, GetIsExact) {
  const SkillRegistry& r = skill_registry();
  ASSERT_NE(r.get("计算器"), nullptr);
  EXPECT_EQ(r.get("计算器")->name(), "计算器");
  // A trailing blank, a leading blank, an English name and the empty string all miss: names are
  // neither trimmed nor translated.
  for (const char* name : {"计算器 ", " 计算器", "calculator", ""}) {
    EXPECT_EQ(r.get(name), nullptr) << name;
  }
  ASSERT_NE(r.get("翻译"), nullptr);
  ASSERT_NE(r.get("查天气"), nullptr);
  EXPECT_EQ(r.skills().size(), 3u);
}

TEST(SkillRegistry, ALaterSkillOfTheSameNameReplacesTheEarlier) {
  SkillRegistry r = SkillRegistry::create();
  auto newer = std::make_shared<TranslatorSkill>();
  // Held weakly so that the test itself does not keep the old skill alive; it expires only if the
  // registry gives up its reference on replacement.
  std::weak_ptr<const NativeSkill> older = r.get("翻译");
  r.register_skill(newer);
  EXPECT_EQ(r.skills().size(), 3u);
  EXPECT_EQ(r.get("翻译"), newer);
  EXPECT_TRUE(older.expired());
}

TEST(SkillRegistry, ConcurrentFirstUsesBuildItOnce) {
  std::atomic<int> builds{0};
  LazySkillRegistry lazy([&] {
    ++builds;
    // Keeps the first build running long enough for the other threads to arrive while it is
    // unfinished.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    SkillRegistry r;
    r.register_skill(std::make_shared<CalculatorSkill>());
    return r;
  });
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own slot without a lock and no
  // reallocation can move them.
  std::vector<const SkillRegistry*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { seen[i] = &lazy.get(); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(builds.load(), 1);
  for (auto* s : seen) {
    EXPECT_EQ(s, seen[0]);
    EXPECT_NE(s->get("计算器"), nullptr);
  }
}

TEST(SkillRegistry, ErrorDisplayAndSchemas) {
  EXPECT_EQ((SkillError{"CALC_ERROR", "除数不能为零"}).display(), "CALC_ERROR: 除数不能为零");
  // The JSON library keeps object keys sorted, which fixes the order in the expected text.
  EXPECT_EQ(CalculatorSkill().input_schema().dump(),
            R"({"properties":{"expression":{"description":"要计算的数学表达式，如 '123 * 456'、'(100 + 50) * 2'、'15%'","type":"string"}},"required":["expression"],"type":"object"})");
  EXPECT_EQ(TranslatorSkill().input_schema()["required"], json::array({"text", "target_language"}));
}

TEST(Translator, BuildsTheInstructionWithRealLineFeeds) {
  TranslatorSkill t;
  auto r = t.execute(json{{"text", "你好"}, {"target_language", "英文"}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "请将以下文本翻译为英文:\n\n原文: 你好\n\n请提供翻译结果。");
  // Array arguments follow the record's field order.
  EXPECT_EQ(t.execute(json::array({"hi", "日文"})).value(), "请将以下文本翻译为日文:\n\n原文: hi\n\n请提供翻译结果。");
  // Empty strings count as present fields; only an absent one gives the missing field error below.
  EXPECT_EQ(t.execute(json{{"text", ""}, {"target_language", ""}}).value(), "请将以下文本翻译为:\n\n原文: \n\n请提供翻译结果。");
  auto missing = t.execute(json{{"text", "你好"}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().display(), "INVALID_ARGS: 无效的参数: missing field `target_language`");
  auto wrong = t.execute(json{{"text", 1}, {"target_language", "英文"}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().code, "INVALID_ARGS");
}

}  // namespace
