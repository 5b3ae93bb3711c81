/*
 * Checks the AI settings on their way between memory, JSON and plain text. The JSON tests write an
 * AiConfig, read it back and feed in altered copies of a valid text, comparing error messages word
 * for word. The number parsers are tested apart from the JSON reader, and the temperature
 * formatter is tested against its parser so that the two stay inverse. The remaining tests cover
 * the defaults and the model names that need a fixed temperature.
 */
#include "ai/config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using ai::AiConfig;

// Case is ignored. In these names "o1" counts wherever it stands, even inside "gpt-4o1-x", while
// "o3" counts only at the start, so "gpt-o3" is not matched.
TEST(AiConfig, FixedTemperatureModels) {
  struct Case {
    const char* model;
    bool fixed;
  } cases[] = {
      {"O1-mini", true},   {"o3", true},         {"o1preview", true}, {"my-o1-model", true},
      {"O3-MINI", true},   {"gpt-4o1-x", true},  {"o", false},        {"", false},
      {"gpt-4o", false},   {"o4-mini", false},   {"gpt-o3", false},   {"o2-o1-x", true},
  };
  for (const auto& c : cases) {
    AiConfig config;
    config.model = c.model;
    EXPECT_EQ(config.requires_fixed_temperature(), c.fixed) << c.model;
  }
}

TEST(AiConfig, JsonFormKeepsFieldOrderAndReadsBack) {
  AiConfig config;
  config.enabled = true;
  config.api_format = ai::ApiFormat::claude;
  config.api_key = "sk-x";
  config.temperature = 0.5f;
  // 2^32 - 1, the largest value the field holds, must not turn negative or lose digits on the way
  // out.
  config.max_tokens = 4294967295u;
  config.memory_mode = ai::MemoryMode::persistent;
  core::OrderedJson j = config;
  // Fields not set above appear with their defaults, so changing a default changes this text too.
  EXPECT_EQ(j.dump(),
            R"({"enabled":true,"api_format":"claude","api_base_url":"https://api.openai.com/v1",)"
            R"("api_key":"sk-x","model":"gpt-3.5-turbo","temperature":0.5,"max_tokens":4294967295,)"
            R"("system_prompt":"你是一个友好的AI助手。","memory_mode":"persistent"})");

  auto back = core::read_json_text<AiConfig>(j.dump());
  ASSERT_TRUE(back) << back.error();
  // Comparing the second dump with the first covers every field at once, without needing an
  // equality operator on AiConfig.
  EXPECT_EQ(core::OrderedJson(*back).dump(), j.dump());
}

TEST(AiConfig, DefaultsAreTheDocumentedOnes) {
  AiConfig c;
  EXPECT_FALSE(c.enabled);
  EXPECT_EQ(c.api_format, ai::ApiFormat::openai);
  EXPECT_EQ(c.api_base_url, "https://api.openai.com/v1");
  EXPECT_EQ(c.api_key, "");
  EXPECT_EQ(c.model, "gpt-3.5-turbo");
  EXPECT_FLOAT_EQ(c.temperature, 0.7f);
  EXPECT_EQ(c.max_tokens, 2000u);
  EXPECT_EQ(c.system_prompt, "你是一个友好的AI助手。");
  EXPECT_EQ(c.memory_mode, ai::MemoryMode::temporary);
}

TEST(AiConfig, ReadingTheJsonForm) {
  const std::string good =
      R"({"enabled":false,"api_format":"openai","api_base_url":"http://h/v1","api_key":"",)"
      R"("model":"m","temperature":1,"max_tokens":10,"system_prompt":"p","memory_mode":"none"})";
  // Edits a fresh copy of good, so each case differs from a valid text in one place. If the search
  // text is gone, the expectation names it first and replace() then throws on the npos position.
  auto with = [&](std::string from, std::string to) {
    std::string s = good;
    auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // Unknown keys are ignored, but missing or repeated ones are errors, and enum names must match
  // in case. 4294967296 is one past the u32 range. The array form has no keys, so it needs all
  // nine values in field order; eight are refused.
  struct Case {
    std::string text;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {good, nullptr},
      {with(R"("model":"m",)", R"("model":"m","extra":[1],)"), nullptr},
      {R"([true,"claude","u","k","m",0.25,7,"p","temporary"])", nullptr},
      {with(R"("model":"m",)", ""), "missing field `model`"},
      {with(R"("model":"m",)", R"("model":"m","model":"n",)"), "duplicate field `model`"},
      {with(R"("openai")", R"("Claude")"), "unknown variant `Claude`, expected `openai` or `claude`"},
      {with(R"("none")", R"("Persistent")"),
       "unknown variant `Persistent`, expected one of `none`, `temporary`, `persistent`"},
      {with(R"("max_tokens":10)", R"("max_tokens":-1)"), "invalid value: integer `-1`, expected u32"},
      {with(R"("max_tokens":10)", R"("max_tokens":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {with(R"("enabled":false)", R"("enabled":"false")"),
       "invalid type: string \"false\", expected a boolean"},
      {R"([true,"claude","u","k","m",0.25,7,"p"])",
       "invalid length 8, expected struct AiConfig with 9 elements"},
  };
  for (const auto& c : cases) {
    auto config = core::read_json_text<AiConfig>(c.text);
    if (!c.error) {
      EXPECT_TRUE(config) << c.text << ": " << config.error();
    } else {
      ASSERT_FALSE(config) << c.text;
      EXPECT_EQ(config.error(), c.error) << c.text;
    }
  }
  // Looks at the values as well, since the table only shows that the array was accepted and not
  // that each element reached its field.
  auto from_array = core::read_json_text<AiConfig>(R"([true,"claude","u","k","m",0.25,7,"p","temporary"])");
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->api_format, ai::ApiFormat::claude);
  EXPECT_EQ(from_array->max_tokens, 7u);
  EXPECT_FLOAT_EQ(from_array->temperature, 0.25f);
}

TEST(AiConfig, FlatKeyNumberParsers) {
  // The whole text must be a number: one leading plus is allowed, but spaces, exponents and signs
  // without digits give no value. 4294967295 is the last that fits.
  struct TokensCase {
    const char* text;
    std::optional<uint32_t> value;
  } tokens[] = {{"4096", 4096u},     {"+4096", 4096u},       {"4294967295", 4294967295u},
                {"4096 ", {}},       {" 4096", {}},          {"-1", {}},
                {"", {}},            {"+", {}},              {"4294967296", {}},
                {"1e3", {}},         {"++1", {}},            {"0", 0u}};
  for (const auto& c : tokens) EXPECT_EQ(ai::parse_max_tokens(c.text), c.value) << c.text;

  // Looser than the token parser, as it takes a minus sign, an exponent and a missing digit on
  // either side of the point. Spaces, hex, "nan" and a decimal comma are still refused, and no
  // range is applied here.
  struct TemperatureCase {
    const char* text;
    std::optional<float> value;
  } temperatures[] = {{"1", 1.0f},    {"0.3", 0.3f},  {"-0.5", -0.5f}, {"+1.5", 1.5f},
                      {"1e-1", 0.1f}, {".5", 0.5f},   {"2.", 2.0f},    {"warm", {}},
                      {" 1", {}},     {"1 ", {}},     {"", {}},        {"-", {}},
                      {"1e", {}},     {"0x1p3", {}},  {"nan", {}},     {"1,5", {}}};
  for (const auto& c : temperatures) {
    EXPECT_EQ(ai::parse_temperature(c.text), c.value) << c.text;
  }
}

// Written for the settings keys and the page: the shortest digits that read
// back as the same float, positional, and each text parses back to its value.
TEST(AiConfig, TemperatureText) {
  // Shortest digits can differ from the stored number: 123456789 is held as the float 123456792,
  // and "123456790" is enough to read that float back. Very large and very small values are padded
  // with zeros, never written with an exponent.
  struct Case {
    float value;
    const char* text;
  } cases[] = {{0.7f, "0.7"},      {1.0f, "1"},          {1.5f, "1.5"},     {0.0f, "0"},
               {-0.25f, "-0.25"},  {0.001f, "0.001"},    {0.1f, "0.1"},     {1e-7f, "0.0000001"},
               {123.5f, "123.5"},  {123456789.0f, "123456790"},
               {1e20f, "100000000000000000000"}};
  for (const auto& c : cases) {
    EXPECT_EQ(ai::temperature_text(c.value), c.text) << c.text;
    EXPECT_EQ(ai::parse_temperature(c.text), c.value) << c.text;
  }
  ai::AiConfig config;
  config.temperature = 0.3f;
  core::OrderedJson j = config;
  // The JSON form must use the same short digits as temperature_text, or a saved 0.3 would show up
  // with its float error.
  EXPECT_EQ(j["temperature"].dump(), "0.3") << "not the float's binary value 0.30000001192092896";
}

}  // namespace
