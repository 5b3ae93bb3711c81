// Reading the page's messages and typing into it; see wechat.h.
#include <nlohmann/json.hpp>

#include <chrono>
#include <limits>
#include <utility>

#include "core/debug_log.h"
#include "core/diag.h"
#include "core/page_scripts.h"
#include "core/text.h"
#include "media/media.h"
#include "wechat/say.h"
#include "wechat/wechat.h"

namespace wechat {

namespace devtools = platform::devtools;

namespace {

// A debug line of the message reading: the debug log and standard error.
void debug(const std::string& line) { core::debug_log_both(kDebugLog, "[WeChat] " + line); }

// The limit counts bytes, not characters: a Chinese character takes three in UTF-8, so 20 bytes
// have room for six of them.
std::string preview(std::string_view text) { return std::string(core::utf8_truncate_bytes(text, 20)); }
std::string long_preview(std::string_view text) { return std::string(core::utf8_truncate_bytes(text, 30)); }
const char* flag(bool b) { return b ? "true" : "false"; }

// Wall-clock milliseconds since the Unix epoch. The message script reads no time from the page, so
// a message is stamped with the moment it was read.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Re-indented JSON text; a text that does not parse is answered unchanged.
std::string pretty(const std::string& text) {
  auto parsed = core::parse_ordered_json(text);
  if (!parsed) return text;
  // With replace, bytes that are not valid UTF-8 come out as U+FFFD; the default handler would
  // throw on them.
  return parsed->dump(2, ' ', false, core::OrderedJson::error_handler_t::replace);
}

}  // namespace

// ---- records and answers ----

void to_json(core::OrderedJson& j, const WechatMessage& m) {
  j = core::OrderedJson::object();
  j["id"] = m.id;
  j["account_id"] = m.account_id;
  j["content"] = m.content;
  j["is_self"] = m.is_self;
  j["timestamp"] = m.timestamp;
  j["images"] = m.images;
}

// The page answers with JSON text inside a string value, so that text is parsed here. A value that
// is not a string is read as "{}", which has no messages list and so ends in nullopt, as broken
// text does.
std::optional<PageMessages> read_message_answer(const core::Json& value) {
  auto parsed = core::parse_json_value(value.is_string() ? value.get_ref<const std::string&>() : "{}");
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto list = parsed->find("messages");
  if (list == parsed->end() || !list->is_array()) return std::nullopt;

  PageMessages page;
  for (const auto& item : *list) {
    PageItem read;
    // A field that is absent or of the wrong type keeps PageItem's default and the item is still
    // added, so one odd entry does not cost the rest of the page.
    if (item.is_object()) {
      if (auto it = item.find("idx"); it != item.end() && it->is_number_unsigned()) read.idx = it->get<uint64_t>();
      if (auto it = item.find("content"); it != item.end() && it->is_string()) read.content = it->get<std::string>();
      if (auto it = item.find("is_self"); it != item.end() && it->is_boolean()) read.is_self = it->get<bool>();
      if (auto it = item.find("img_srcs"); it != item.end() && it->is_array()) {
        for (const auto& src : *it) {
          if (src.is_string()) read.img_srcs.push_back(src.get<std::string>());
        }
      }
    }
    page.items.push_back(std::move(read));
  }
  if (auto it = parsed->find("max_idx"); it != parsed->end()) {
    // The script sends items.length - 1, so an empty page gives -1, which parses as signed and
    // takes the second branch. The unsigned test comes first because is_number_integer is true for
    // both kinds; an unsigned value above the int64 range leaves max_idx at its default.
    if (it->is_number_unsigned()) {
      const auto v = it->get<uint64_t>();
      if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) page.max_idx = static_cast<int64_t>(v);
    } else if (it->is_number_integer()) {
      page.max_idx = it->get<int64_t>();
    }
  }
  if (auto it = parsed->find("selector"); it != parsed->end() && it->is_string()) page.selector = it->get<std::string>();
  if (auto it = parsed->find("all_texts"); it != parsed->end() && it->is_array()) page.all_texts = it->size();
  return page;
}

// The items of the message list, found by the first selector that finds
// any; the program's own replies ("【Bot】", "【续") are left out here.
const char* const kMessageScript = R"JS((() => {
  const chars = (s, n) => Array.from(s.slice(0, 2 * n)).slice(0, n).join('');
  let selector = '';
  let items = [];
  for (const s of ['.msg-list__item', '.message-item', '[class*="msg-item"]', '[class*="message"]']) {
    selector = s;
    items = document.querySelectorAll(s);
    if (items.length > 0) break;
  }
  const messages = [];
  const allTexts = [];
  items.forEach((item, idx) => {
    const content = item.querySelector('.msg-item__content') || item.querySelector('[class*="content"]') || item;
    let text = (content.textContent || '').trim();
    const imgSrcs = [];
    for (const img of content.querySelectorAll('img')) {
      const src = img.src || '';
      if (src && !src.includes('emoji') && img.naturalWidth > 50) imgSrcs.push(src);
    }
    if (imgSrcs.length > 0 && !text) text = '[图片]';
    allTexts.push(chars(text, 20));
    if (!text || text.startsWith('【Bot】') || text.startsWith('【续')) return;
    const own = item.querySelector('.msg-item') || item;
    messages.push({ idx, content: text, is_self: own.classList.contains('mine'), img_srcs: imgSrcs });
  });
  return JSON.stringify({ messages, max_idx: items.length - 1, selector, all_texts: allTexts });
})())JS";

// The fetch runs inside the page, so same-origin requests carry its cookies. The script is async
// and resolves to a data URL, or to null on failure; an HTTP error status does not make fetch
// reject, so the caller still has to look at the type. The address is spliced in without quotes,
// so script_literal has to supply them.
std::string fetch_image_script(std::string_view address) {
  return R"JS((async () => {
  try {
    const res = await fetch()JS" +
         core::script_literal(address) + R"JS();
    const blob = await res.blob();
    return await new Promise((resolve) => {
      const reader = new FileReader();
      reader.onloadend = () => resolve(typeof reader.result === 'string' ? reader.result : null);
      reader.onerror = () => resolve(null);
      reader.readAsDataURL(blob);
    });
  } catch (e) {
    return null;
  }
})())JS";
}

// Replaces whatever the box holds. Setting value from a script fires no event, so the input event
// is sent by hand for the page's listeners, and the focus makes the Enter key that follows land in
// this box. The sender compares the answer with 'input_not_found', so the two spellings must stay
// the same.
std::string input_script(std::string_view text) {
  return R"JS((() => {
  const box = document.querySelector('textarea.chat-panel__input-container') || document.querySelector('textarea');
  if (!box) return 'input_not_found';
  box.value = )JS" +
         core::script_literal(text) + R"JS(;
  box.dispatchEvent(new Event('input', { bubbles: true }));
  box.focus();
  return 'ok';
})())JS";
}

// The "\r" in text makes the press also produce a character, as a real Enter does; 13 is Enter's
// virtual key code.
devtools::KeyEvent enter_key_down() {
  return {.type = "keyDown", .key = "Enter", .code = "Enter", .text = "\r", .windows_virtual_key_code = 13,
          .native_virtual_key_code = 13};
}

devtools::KeyEvent enter_key_up() {
  return {.type = "keyUp", .key = "Enter", .code = "Enter", .windows_virtual_key_code = 13,
          .native_virtual_key_code = 13};
}

// Unlike kMessageScript it tries one selector, drops no item and reports missing parts as false or
// null, which shows where the page's markup differs from what the reader expects. The double slice
// keeps 200 whole characters: one takes at most two UTF-16 units, so 400 units are enough, and a
// pair cut at unit 400 can only be past the 200th character.
const char* const kRawMessagesScript = R"JS((() => {
  const items = document.querySelectorAll('.msg-list__item');
  const messages = [];
  items.forEach((item, index) => {
    const contentEl = item.querySelector('.msg-item__content');
    const msgItem = item.querySelector('.msg-item');
    messages.push({
      index,
      hasContentEl: !!contentEl,
      content: contentEl ? contentEl.textContent : null,
      hasMsgItem: !!msgItem,
      isMine: msgItem ? msgItem.classList.contains('mine') : false,
      itemClasses: item.getAttribute('class'),
      itemHTML: Array.from(item.innerHTML.slice(0, 400)).slice(0, 200).join(''),
    });
  });
  return JSON.stringify({ count: items.length, messages });
})())JS";

// Lists at most 20 div elements that have a class and 1 to 49 children, and cuts each text, so the
// answer stays small on a large page. An exception in the page comes back as an object with an
// error key, not as a failed evaluation.
const char* const kPageDebugScript = R"JS((() => {
  try {
    const chars = (s, n) => Array.from((s || '').slice(0, 2 * n)).slice(0, n).join('');
    const containers = [];
    for (const div of document.querySelectorAll('div')) {
      if (containers.length >= 20) break;
      const n = div.children.length;
      const cls = div.getAttribute('class') || '';
      if (n >= 1 && n <= 49 && cls) containers.push({ class: cls, childCount: n, text: chars(div.textContent, 100) });
    }
    const body = document.body;
    return JSON.stringify({
      url: location.href,
      title: document.title,
      bodyText: body ? chars(body.innerText, 500) : '',
      bodyHTML: body ? chars(body.innerHTML, 2000) : '',
      containers,
    });
  } catch (e) {
    return JSON.stringify({ error: String(e && e.message !== undefined ? e.message : e) });
  }
})())JS";

// ---- one session ----

namespace {

// The stored paths of an accepted item's images; an image that cannot be
// fetched or stored is left out, never the message.
std::vector<std::string> store_images(devtools::Tab& tab, const std::vector<std::string>& sources) {
  std::vector<std::string> paths;
  for (const auto& src : sources) {
    std::string data;
    // A data URL already holds the picture, so it goes to the store without a round trip through
    // the page.
    if (src.size() >= 5 && src.starts_with("data:")) {
      data = src;
    } else {
      auto fetched = tab.evaluate(fetch_image_script(src), true);
      if (!fetched || !fetched->is_string()) continue;
      const auto& text = fetched->get_ref<const std::string&>();
      // The prefix "data:image" is itself 10 characters long. The check drops answers of another
      // type, such as an HTML error page.
      if (text.size() < 10 || !text.starts_with("data:image")) continue;
      data = text;
    }
    auto saved = media::save_base64_media("wechat", data);
    if (!saved) {
      say("    -> Failed to save image: " + saved.error());
      continue;
    }
    // Logged before the next line moves the path away.
    say("    -> Saved image: " + *saved);
    paths.push_back(std::move(*saved));
  }
  return paths;
}

}  // namespace

// last_msg_count is the index of the first list item not yet handled. With 5 items on a page first
// seen, max_idx is 4 and the count goes from 0 to 4, so only item 4 is read, and it ends at 5.
// With 7 items at the next call, items 5 and 6 are read and it ends at 7.
Result<std::vector<WechatMessage>> WechatBrowser::get_new_messages() {
  if (!tab) return fail("Browser not started");
  if (!status.logged_in) return std::vector<WechatMessage>{};
  auto value = tab->evaluate(kMessageScript);
  if (!value) return fail("Failed to get messages: " + value.error());
  auto page = read_message_answer(*value);
  if (!page) return std::vector<WechatMessage>{};

  debug("max_idx=" + std::to_string(page->max_idx) + ", last_msg_count=" + std::to_string(last_msg_count) +
        ", user_msgs=" + std::to_string(page->items.size()) + ", selector=" + core::quote_outside(page->selector) +
        ", all_texts=" + std::to_string(page->all_texts));

  // Taken from max_idx, not from items.size(), because the script leaves out the program's replies
  // while their positions still count. The test for a negative value keeps -1 from turning into a
  // huge unsigned number.
  const uint64_t count = page->max_idx < 0 ? 0 : static_cast<uint64_t>(page->max_idx) + 1;
  if (count < last_msg_count) {
    say("Page refreshed detected, resetting last_msg_count from " + std::to_string(last_msg_count) + " to " +
        std::to_string(count));
    // The items now on the page count as seen: going from 12 to 3 items reads nothing, and item 3
    // is the next new one. A drop to 0 makes the next filled page one first seen.
    last_msg_count = count;
    return std::vector<WechatMessage>{};
  }
  if (page->max_idx >= 0 && last_msg_count == 0) {
    // Only the newest item counts as new on a page first seen.
    last_msg_count = static_cast<uint64_t>(page->max_idx);
    debug("[WeChat INIT] Setting last_msg_count=" + std::to_string(last_msg_count) +
          " (max_idx=" + std::to_string(page->max_idx) + "), will process last msg");
  }

  std::vector<WechatMessage> found;
  // One line for the items already seen, however long the chat grows.
  uint64_t seen = 0;
  for (const auto& item : page->items) seen += item.idx < last_msg_count ? 1 : 0;
  if (seen > 0) {
    debug("SKIP " + std::to_string(seen) + " items with idx < last_msg_count=" + std::to_string(last_msg_count));
  }
  for (const auto& item : page->items) {
    if (item.idx < last_msg_count) continue;
    const std::string text(core::trim_white_space(item.content));
    if (text.empty()) continue;
    // A match does not use the entry up; it stays until the session is stopped or started again or
    // the cache is reset.
    if (sent_texts.contains(text)) {
      debug("SKIP sent_by_app idx=" + std::to_string(item.idx) + ": '" + preview(text) + "'");
      continue;
    }
    debug("ACCEPT idx=" + std::to_string(item.idx) + ": '" + long_preview(text) + "' is_self=" + flag(item.is_self));
    WechatMessage m;
    // Built from the position in the list: item 7 of account wechat_0 becomes msg_wechat_0_7.
    m.id = "msg_" + account_id + "_" + std::to_string(item.idx);
    m.account_id = account_id;
    m.content = text;
    m.is_self = item.is_self;
    m.timestamp = now_ms();
    if (auto paths = store_images(*tab, item.img_srcs); !paths.empty()) m.images = std::move(paths);
    found.push_back(std::move(m));
  }
  // Moved on only after the loop, which compares against the old value, and past skipped items
  // too. The max_idx test comes first because count - 1 would wrap at 0. The second test is true
  // when the page has grown: a count of 5 with 5 handled gives 4 >= 5 and changes nothing.
  if (page->max_idx >= 0 && count - 1 >= last_msg_count) last_msg_count = count;
  return found;
}

// ---- the registry ----

Status WechatManager::send_wechat_message_to_account(const std::string& account_id, const std::string& text) {
  say("Sending message to account " + account_id + ": " + std::string(core::utf8_prefix(text, 50)));
  return locked([&](Registry& r, core::Sleeper& sleeper) -> Status {
    auto it = r.sessions.find(account_id);
    if (it == r.sessions.end()) return fail("账号 " + account_id + " 未启动，请先启动浏览器并登录");
    auto& session = it->second;
    if (!session.status.logged_in) return fail("微信未登录，请先扫码登录");
    if (!session.tab) return fail("Browser not started");
    // Before the first step: the page may show the text even when a later
    // step fails, and it must not be answered.
    session.sent_texts.insert(text);

    auto typed = session.tab->evaluate(input_script(text));
    if (!typed) return fail("Failed to set input: " + typed.error());
    if (typed->is_string() && typed->get_ref<const std::string&>() == "input_not_found") {
      return fail("Input element not found");
    }
    // Gives the page time to take in the input event before Enter submits the box.
    sleeper.sleep_for(kInputWait);
    say("Sending Enter key to submit message");
    if (auto ok = session.tab->dispatch_key_event(enter_key_down()); !ok) return fail("Key down failed: " + ok.error());
    sleeper.sleep_for(kKeyWait);
    if (auto ok = session.tab->dispatch_key_event(enter_key_up()); !ok) return fail("Key up failed: " + ok.error());
    say("Enter key sent successfully");
    sleeper.sleep_for(kSentWait);
    // Success means that both key events were accepted; the page is not read again to see whether
    // the message appeared.
    return {};
  });
}

Result<std::vector<WechatMessage>> WechatManager::poll_wechat_messages() {
  return locked([&](Registry& r, core::Sleeper& sleeper) -> Result<std::vector<WechatMessage>> {
    std::vector<WechatMessage> all;
    for (auto& [id, session] : r.sessions) {
      if (!session.status.logged_in) {
        if (!session.tab) continue;
        (void)session.check_login_status(sleeper);
        // The outcome is taken from the status, so a failed check and a plain "not logged in" both
        // skip the account.
        if (!session.status.logged_in) continue;
      }
      auto found = session.get_new_messages();
      // One account's failure is dropped so that the others are still polled.
      if (!found) continue;
      say("Account " + id + " polled " + std::to_string(found->size()) + " messages");
      for (auto& m : *found) all.push_back(std::move(m));
    }
    return all;
  });
}

Status WechatManager::reset_message_cache() {
  return locked([&](Registry& r, core::Sleeper&) -> Status {
    for (auto& [id, session] : r.sessions) {
      session.sent_texts.clear();
      // Zero makes the next read treat the page as first seen: with 9 items it starts at 8 and
      // reads the newest one again.
      session.last_msg_count = 0;
    }
    return {};
  });
}

Result<std::string> WechatManager::get_raw_messages() {
  return locked([&](Registry& r, core::Sleeper&) -> Result<std::string> {
    auto it = r.sessions.find(kDefaultAccount);
    if (it == r.sessions.end()) return fail("默认账号未创建");
    if (!it->second.tab) return fail("浏览器未启动");
    auto value = it->second.tab->evaluate(kRawMessagesScript);
    if (!value) return fail("执行脚本失败: " + value.error());
    if (!value->is_string()) return std::string("无返回值");
    return pretty(value->get<std::string>());
  });
}

Result<std::string> WechatManager::get_page_debug_info() {
  return locked([&](Registry& r, core::Sleeper& sleeper) -> Result<std::string> {
    auto it = r.sessions.find(kDefaultAccount);
    if (it == r.sessions.end()) return fail("默认账号未创建");
    auto& session = it->second;
    // Probes the connection first, since that can release the tab; the checks below must come
    // after it.
    session.update_running_status(sleeper);
    if (!session.status.running) return fail("浏览器未启动，请先点击「启动浏览器」");
    if (!session.tab) return fail("浏览器连接已断开，请重新启动浏览器");
    auto value = session.tab->evaluate(kPageDebugScript);
    if (!value) return fail("执行脚本失败: " + value.error());
    if (value->is_null()) return std::string("脚本执行成功但无返回值");
    // The script's own answer is JSON text and only needs new indentation; a value of another type
    // is dumped as it is.
    if (value->is_string()) return pretty(value->get<std::string>());
    return value->dump(2, ' ', false, core::Json::error_handler_t::replace);
  });
}

}  // namespace wechat
