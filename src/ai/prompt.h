#pragma once
// What the system prompt and the tool catalogue share beyond the client:
// the example arguments their worked examples use (one place, so that the
// prompt, the catalogue and their tests agree) and the documents-directory
// text both show the model.
//
// All functions are thread-safe and read only the environment and the
// user's XDG configuration.
#include <string>
#include <string_view>

namespace ai {

namespace prompt_examples {

// The web_search example of the search block.
inline constexpr std::string_view kSearchArgs = R"({"query": "Polymarket 上交易量最高的市场有哪些"})";
// The web_fetch example of the fetch block.
inline constexpr std::string_view kFetchArgs = R"({"url": "https://polymarket.com/markets"})";
// The browser examples: the railway site's home page, a run_code call that
// fills both station fields and searches, and the order-history page.
inline constexpr std::string_view kRailwayHomeArgs = R"({"url": "https://www.12306.cn/index/"})";
inline constexpr std::string_view kRailwayRunCodeArgs =
    R"({"code": "async (page) => { await page.goto('https://www.12306.cn/index/'); await page.fill('#fromStationText', '杭州'); await page.fill('#toStationText', '北京'); await page.click('#search_one'); }"})";
inline constexpr std::string_view kRailwayOrdersArgs = R"({"url": "https://kyfw.12306.cn/otn/view/train_order.html"})";
// The address in web_fetch's "url" parameter description.
inline constexpr std::string_view kFetchUrlExample = "https://example.com/article";

}  // namespace prompt_examples

// The user's Documents directory, else the home directory, else "用户目录",
// as UTF-8 with U+FFFD for every invalid sequence.
std::string documents_dir_text();

}  // namespace ai
