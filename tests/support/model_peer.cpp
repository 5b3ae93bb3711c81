/*
 * Decides what a scripted model endpoint answers, while a WebFixture does the HTTP serving and the
 * recording. A request enters Impl::handle, which picks a planned reply under the mutex; respond
 * then turns it into status, headers and body, and calls real_answer when the wire format has to
 * be built from the request. One mutex guards scripts, rules, the required key and the serial
 * number. It is not recursive, so handle and respond release it before they call anything that
 * locks it again.
 */
#include "support/model_peer.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>

namespace testing_support {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // The sizes are compared first because this form of std::equal reads as many characters from b
  // as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // std::tolower is undefined for negative values other than EOF, so a possibly signed
           // char goes through unsigned char.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool ends_with(std::string_view s, std::string_view suffix) {
  // The length test keeps the unsigned subtraction from wrapping when s is shorter than the
  // suffix.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Packs three bytes into 24 bits and writes them as four 6-bit digits. Missing bytes of a short
// last group count as zero and their digits become padding: the byte 0x4D gives "TQ==", the bytes
// 0x4D 0x61 give "TWE=".
std::string base64(const unsigned char* data, std::size_t n) {
  static const char* tab = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((n + 2) / 3 * 4);
  for (std::size_t i = 0; i < n; i += 3) {
    uint32_t v = uint32_t(data[i]) << 16;
    if (i + 1 < n) v |= uint32_t(data[i + 1]) << 8;
    if (i + 2 < n) v |= data[i + 2];
    out += tab[(v >> 18) & 63];
    out += tab[(v >> 12) & 63];
    out += i + 1 < n ? tab[(v >> 6) & 63] : '=';
    out += i + 2 < n ? tab[v & 63] : '=';
  }
  return out;
}

std::string reason_of(int status) { return reason_phrase(status); }

// Rough token counts so that usage numbers move with the input.
uint32_t word_count(std::string_view s) {
  uint32_t n = 0;
  bool in_word = false;
  for (char c : s) {
    bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
    // Counts on entering a word, so runs of blanks add nothing: "a  b" gives 2.
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

// The text of a message content: a string, or the text parts of an array.
std::string content_text(const Json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array()) {
    for (const auto& part : content) {
      // Parts without a string "text", such as images, are skipped and so count for neither rules
      // nor usage.
      if (part.is_object() && part.contains("text") && part["text"].is_string()) {
        if (!out.empty()) out += "\n";
        out += part["text"].get<std::string>();
      }
    }
  }
  return out;
}

struct Answer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

Answer json_answer(int status, const OJson& body) {
  return {status, {{"Content-Type", "application/json"}}, body.dump()};
}

OJson openai_error(std::string message, std::string type, std::optional<std::string> code) {
  OJson e;
  e["error"]["message"] = std::move(message);
  e["error"]["type"] = std::move(type);
  e["error"]["param"] = nullptr;
  // The member is present even without a code, as JSON null. Both branches name OJson because the
  // conditional needs one common type.
  e["error"]["code"] = code ? OJson(*code) : OJson(nullptr);
  return e;
}

OJson anthropic_error(std::string type, std::string message) {
  OJson e;
  e["type"] = "error";
  e["error"]["type"] = std::move(type);
  e["error"]["message"] = std::move(message);
  return e;
}

enum class Route { chat, models, embeddings, messages, unknown };

// Matches on the end of the path, so a client may use any prefix before it. Rules and scripts are
// looked up by the full path instead, so a reply planned for "/v1/models" is not used for
// "/models". A known path with the wrong method is unknown.
Route route_of(const std::string& method, const std::string& path) {
  if (method == "POST" && ends_with(path, "/chat/completions")) return Route::chat;
  if (method == "GET" && ends_with(path, "/models")) return Route::models;
  if (method == "POST" && ends_with(path, "/embeddings")) return Route::embeddings;
  if (method == "POST" && ends_with(path, "/messages")) return Route::messages;
  return Route::unknown;
}

// What the rules look at: the text of the last user message, or the input
// of an embeddings request (its first element when a list).
std::string rule_subject(const std::string& body_text) {
  // The last argument turns exceptions off: malformed JSON gives a discarded value, which is not
  // an object and so yields an empty subject.
  Json body = Json::parse(body_text, nullptr, false);
  if (!body.is_object()) return "";
  // A body with "input" is judged by that alone; when it holds no usable text, "messages" is not
  // consulted.
  if (auto in = body.find("input"); in != body.end()) {
    if (in->is_string()) return in->get<std::string>();
    if (in->is_array() && !in->empty() && (*in)[0].is_string()) return (*in)[0].get<std::string>();
    return "";
  }
  auto messages = body.find("messages");
  if (messages == body.end() || !messages->is_array()) return "";
  // Searches from the end, so tool results or assistant turns after the last user message do not
  // hide it, and earlier user turns do not trigger a rule again.
  for (auto m = messages->rbegin(); m != messages->rend(); ++m) {
    if (m->is_object() && m->value("role", "") == "user" && m->contains("content")) {
      return content_text((*m)["content"]);
    }
  }
  return "";
}

struct Rule {
  std::string contains;
  PeerReply reply;
  bool once = false;
};

}  // namespace

PeerReply PeerReply::with_status(int status, std::string body) {
  PeerReply r;
  r.status = status;
  // An empty body leaves the optional unset, so the route builds its own answer or error object
  // for the status.
  if (!body.empty()) r.body = std::move(body);
  return r;
}

PeerReply PeerReply::with_text(std::string text) {
  PeerReply r;
  r.text = std::move(text);
  return r;
}

PeerReply PeerReply::with_body(std::string body, int status) {
  PeerReply r;
  r.status = status;
  // Unlike with_status, an empty string is kept here and sent as an empty body.
  r.body = std::move(body);
  return r;
}

PeerReply PeerReply::stalled() {
  PeerReply r;
  r.action = Action::stall;
  return r;
}

PeerReply PeerReply::closed() {
  PeerReply r;
  r.action = Action::close;
  return r;
}

// Reads leniently: a non-object gives the default reply, and an unrecognised action stays at
// respond. The result still counts as scripted when it is queued.
PeerReply PeerReply::from_json(const nlohmann::json& j) {
  PeerReply r;
  if (!j.is_object()) return r;
  std::string action = j.value("action", "respond");
  if (action == "stall") r.action = Action::stall;
  if (action == "stall_body") r.action = Action::stall_body;
  if (action == "close") r.action = Action::close;
  r.delay = std::chrono::milliseconds(j.value("delay_ms", 0));
  r.status = j.value("status", 200);
  if (j.contains("headers") && j["headers"].is_object()) {
    for (const auto& [k, v] : j["headers"].items()) {
      // Header values must be text, so other JSON values are serialized: 5 becomes "5".
      r.headers.emplace_back(k, v.is_string() ? v.get<std::string>() : v.dump());
    }
  }
  if (j.contains("body")) {
    // Text is sent verbatim, which lets a script plan a body that is not valid JSON; other values
    // are serialized. An explicit null counts as a body too and is sent as the text null.
    r.body = j["body"].is_string() ? j["body"].get<std::string>() : j["body"].dump();
  }
  if (j.contains("text") && j["text"].is_string()) r.text = j["text"].get<std::string>();
  if (j.contains("tool_calls") && j["tool_calls"].is_array()) {
    for (const auto& c : j["tool_calls"]) {
      PeerToolCall call;
      call.name = c.value("name", "");
      if (c.contains("arguments")) {
        // A string is taken as it stands, so malformed arguments can be scripted; an object is
        // serialized to the text form that the chat format carries.
        call.arguments = c["arguments"].is_string() ? c["arguments"].get<std::string>()
                                                    : c["arguments"].dump();
      }
      r.tool_calls.push_back(std::move(call));
    }
  }
  // An explicit null is stored inside the optional, which keeps it distinct from an absent
  // "usage".
  if (j.contains("usage")) r.usage = j["usage"];
  return r;
}

// Hashes the text to one 64-bit seed, then draws the components from a generator started there.
// There is no other input, so a test can compute the vector the server will send. Similar wording
// does not give similar vectors: one changed byte changes the seed.
std::vector<float> ModelPeer::embedding_for(std::string_view text) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  std::vector<float> v(1536);
  double norm = 0;
  for (auto& x : v) {  // splitmix64
    h += 0x9e3779b97f4a7c15ull;
    uint64_t z = h;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53 to get a value
    // from 0 up to 1, then stretches that to -1 up to 1. A middle value of 2^52 gives 0.5 * 2 - 1
    // = 0.
    x = static_cast<float>(static_cast<double>(z >> 11) / 9007199254740992.0 * 2.0 - 1.0);
    norm += double(x) * x;
  }
  norm = std::sqrt(norm);
  // With unit length, the dot product of two vectors is their cosine similarity: about 1 for the
  // same text, and usually near 0 for different ones.
  for (auto& x : v) x = static_cast<float>(x / norm);
  return v;
}

struct ModelPeer::Impl {
  // The required key may change while the server runs and needs the mutex. The control_endpoint
  // flag is set before start and not changed afterwards, so handle reads it without locking.
  Options options;
  mutable std::mutex mutex;
  std::map<std::string, std::deque<PeerReply>> scripts;
  std::map<std::string, std::vector<Rule>> rules;
  uint64_t serial = 0;
  // Declared last and therefore destroyed first, while the members its handler uses still exist.
  std::unique_ptr<WebFixture> server;

  void start() {
    WebFixture::Options o;
    // Captures the raw pointer, so this object must stay at its address and outlive the serving;
    // the heap allocation in the ModelPeer constructor and the stop in its destructor see to that.
    o.handler = [this](const PeerRequest& rec) { return handle(rec); };
    server = std::make_unique<WebFixture>(std::move(o));
  }

  static FixtureReply to_fixture(Answer a) {
    FixtureReply f;
    f.status = a.status;
    f.headers = std::move(a.headers);
    f.body = std::move(a.body);
    return f;
  }

  FixtureReply handle(const PeerRequest& rec) {
    if (options.control_endpoint && rec.path.starts_with("/__peer/")) {
      FixtureReply f = to_fixture(control(rec));
      // Control calls stay out of the record, so reading the requests does not change what the
      // next reading returns.
      f.record = false;
      return f;
    }
    // Stays empty when nothing was planned, which respond needs to know apart from a planned reply
    // with default values.
    std::optional<PeerReply> reply;
    {
      std::lock_guard lock(mutex);
      if (auto r = rules.find(rec.path); r != rules.end() && !r->second.empty()) {
        const std::string subject = rule_subject(rec.body);
        for (auto rule = r->second.begin(); rule != r->second.end(); ++rule) {
          // An empty `contains` is found in every subject, even an empty one, so such a rule acts
          // as a catch-all and shadows the rules after it.
          if (subject.find(rule->contains) == std::string::npos) continue;
          reply = rule->reply;
          // The reply has been copied by now, and the loop must end here because erasing
          // invalidates the iterator.
          if (rule->once) r->second.erase(rule);
          break;
        }
      }
      auto it = scripts.find(rec.path);
      // The script is used only when no rule matched, so a request answered by a rule leaves the
      // next scripted reply in place.
      if (!reply && it != scripts.end() && !it->second.empty()) {
        reply = std::move(it->second.front());
        it->second.pop_front();
      }
    }
    PeerReply r = reply ? *reply : PeerReply{};
    FixtureReply f;
    // Closed and stalled requests send no answer, so none is built and no key is checked. A
    // stall_body reply does go through respond, since half of its body is sent.
    if (r.action != PeerReply::Action::close && r.action != PeerReply::Action::stall) {
      f = to_fixture(respond(rec, r, reply.has_value()));
    }
    f.action = r.action;
    f.delay = r.delay;
    return f;
  }

  Answer control(const PeerRequest& rec) {
    if (rec.path == "/__peer/requests") {
      OJson list = OJson::array();
      for (const auto& r : server->requests()) {
        OJson item;
        item["method"] = r.method;
        item["target"] = r.target;
        item["path"] = r.path;
        item["headers"] = OJson::array();
        // On an array this appends a two-element array of name and value, so repeated headers and
        // their order survive.
        for (const auto& [n, v] : r.headers) item["headers"].push_back({n, v});
        item["body"] = r.body;
        list.push_back(std::move(item));
      }
      return json_answer(200, list);
    }
    if (rec.path == "/__peer/reset" && rec.method == "POST") {
      reset();
      server->reset();
      return json_answer(200, OJson::object());
    }
    if (rec.path == "/__peer/script" && rec.method == "POST") {
      Json j = Json::parse(rec.body, nullptr, false);
      if (!j.is_object()) return json_answer(400, {{"error", "script must be a JSON object"}});
      load_script(j);
      return json_answer(200, OJson::object());
    }
    return json_answer(404, {{"error", "unknown control path"}});
  }

  // Adds to what is already planned and replaces nothing but the key, so loading a script twice
  // queues its replies twice. The lock is held throughout, so requests wait until the load is
  // over.
  void load_script(const Json& j) {
    std::lock_guard lock(mutex);
    if (j.contains("required_key")) {
      // Three cases: a string sets the key, null or another non-string turns the check off, and an
      // absent member leaves the current key alone.
      options.required_key = j["required_key"].is_string()
                                 ? std::optional<std::string>(j["required_key"].get<std::string>())
                                 : std::nullopt;
    }
    if (j.contains("routes") && j["routes"].is_object()) {
      for (const auto& [path, replies] : j["routes"].items()) {
        if (!replies.is_array()) continue;
        for (const auto& r : replies) scripts[path].push_back(PeerReply::from_json(r));
      }
    }
    if (j.contains("rules") && j["rules"].is_object()) {
      for (const auto& [path, list] : j["rules"].items()) {
        if (!list.is_array()) continue;
        for (const auto& r : list) {
          if (!r.is_object()) continue;
          // A rule without "contains" matches any request on its path, and one without "reply"
          // gives the route's default answer.
          rules[path].push_back(Rule{r.value("contains", ""), PeerReply::from_json(r.value("reply", Json::object())),
                                     r.value("once", false)});
        }
      }
    }
  }

  // Keeps the required key and the serial number, so ids made after a reset do not repeat earlier
  // ones.
  void reset() {
    std::lock_guard lock(mutex);
    scripts.clear();
    rules.clear();
  }

  // Chooses between three sources: a fixed body, the route's real answer, or an error object in
  // the route's own style. Scripted headers are laid over whichever was chosen.
  Answer respond(const PeerRequest& rec, const PeerReply& r, bool scripted) {
    Route route = route_of(rec.method, rec.path);
    std::optional<std::string> key;
    {
      std::lock_guard lock(mutex);
      // Copied under the lock, so the key stays the same for this whole request even if a test
      // changes it meanwhile.
      key = options.required_key;
    }
    Answer a;
    if (r.body) {
      // A fixed body goes out before any check of key, path or request body.
      a = {r.status, {{"Content-Type", "application/json"}}, *r.body};
    } else if (!scripted || (r.status >= 200 && r.status < 300)) {
      // A scripted success still passes the request checks, so with a wrong key it comes back as
      // 401.
      a = real_answer(route, rec, r, key);
    } else if (route == Route::messages) {
      a = json_answer(r.status,
                      anthropic_error("api_error", r.text.value_or(reason_of(r.status))));
    } else {
      a = json_answer(r.status,
                      openai_error(r.text.value_or(reason_of(r.status)), "server_error", {}));
    }
    for (const auto& h : r.headers) {
      // Names are compared without case, so a scripted "content-type" replaces the default instead
      // of being sent beside it. If a script repeats a name, the last value wins.
      auto it = std::find_if(a.headers.begin(), a.headers.end(),
                             [&](const auto& x) { return iequals(x.first, h.first); });
      if (it != a.headers.end()) {
        it->second = h.second;
      } else {
        a.headers.push_back(h);
      }
    }
    return a;
  }

  uint64_t next_serial() {
    std::lock_guard lock(mutex);
    return ++serial;
  }

  // Checks in a fixed order: route, key, version header, body. A request with several faults
  // therefore reports the first, for example 401 for a wrong key even when the body is malformed.
  Answer real_answer(Route route, const PeerRequest& rec, const PeerReply& r,
                     const std::optional<std::string>& key) {
    if (route == Route::unknown) {
      return json_answer(404, openai_error("Unknown request URL: " + rec.method + " " + rec.path +
                                               ". Please check the URL for typos.",
                                           "invalid_request_error", "unknown_url"));
    }
    if (route == Route::messages) {
      // The service takes the key as x-api-key or as a bearer token.
      if (key && rec.header("x-api-key") != *key && rec.header("Authorization") != "Bearer " + *key) {
        return json_answer(401, anthropic_error("authentication_error", "invalid x-api-key"));
      }
      if (!rec.header("anthropic-version")) {
        return json_answer(400, anthropic_error("invalid_request_error",
                                                "anthropic-version: header is required"));
      }
    } else if (key && rec.header("Authorization") != "Bearer " + *key) {
      return json_answer(401, openai_error("Incorrect API key provided.", "invalid_request_error",
                                           "invalid_api_key"));
    }

    Json body;
    // A model list request needs no body; `body` then stays null and the lookups below fall back
    // to their defaults.
    if (route != Route::models) {
      body = Json::parse(rec.body, nullptr, false);
      if (!body.is_object()) {
        if (route == Route::messages) {
          return json_answer(400, anthropic_error("invalid_request_error",
                                                  "request body is not valid JSON"));
        }
        return json_answer(400, openai_error("We could not parse the JSON body of your request.",
                                             "invalid_request_error", {}));
      }
    }
    std::string model = body.is_object() && body.contains("model") && body["model"].is_string()
                            ? body["model"].get<std::string>()
                            : "gpt-4o-mini";
    // Taken after the checks above, so requests they refuse use up no number. Model lists and
    // embeddings do use one, so ids in successive chats may have gaps.
    uint64_t n = next_serial();
    auto created = static_cast<int64_t>(std::time(nullptr));

    switch (route) {
      case Route::models: {
        OJson list;
        list["object"] = "list";
        list["data"] = OJson::array();
        for (const char* id : {"gpt-4o-mini", "gpt-4o", "text-embedding-3-small"}) {
          list["data"].push_back(
              {{"id", id}, {"object", "model"}, {"created", 1700000000}, {"owned_by", "model-peer"}});
        }
        return json_answer(200, list);
      }
      case Route::embeddings: {
        std::vector<std::string> inputs;
        if (body.contains("input") && body["input"].is_string()) {
          inputs.push_back(body["input"].get<std::string>());
        } else if (body.contains("input") && body["input"].is_array()) {
          // Items that are not text are embedded by their serialized form: [[1,2]] is the single
          // input "[1,2]". An empty list gives an empty "data".
          for (const auto& x : body["input"]) inputs.push_back(x.is_string() ? x.get<std::string>() : x.dump());
        } else {
          return json_answer(400, openai_error("'input' is a required property",
                                               "invalid_request_error", {}));
        }
        bool as_base64 = body.value("encoding_format", "float") == "base64";
        OJson out;
        out["object"] = "list";
        out["data"] = OJson::array();
        uint32_t tokens = 0;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
          auto v = embedding_for(inputs[i]);
          tokens += word_count(inputs[i]);
          OJson item;
          item["object"] = "embedding";
          item["index"] = i;
          if (as_base64) {
            // Encodes the floats' bytes in the host's memory order. 1536 floats are 6144 bytes,
            // which make 8192 characters without padding.
            item["embedding"] = base64(reinterpret_cast<const unsigned char*>(v.data()),
                                       v.size() * sizeof(float));
          } else {
            OJson arr = OJson::array();
            for (float x : v) arr.push_back(static_cast<double>(x));
            item["embedding"] = std::move(arr);
          }
          out["data"].push_back(std::move(item));
        }
        out["model"] = model;
        out["usage"] = {{"prompt_tokens", tokens}, {"total_tokens", tokens}};
        return json_answer(200, out);
      }
      case Route::chat: {
        uint32_t prompt = 0;
        if (body.contains("messages") && body["messages"].is_array()) {
          for (const auto& m : body["messages"]) {
            // Messages of every role count, so usage grows with the conversation.
            if (m.is_object() && m.contains("content")) prompt += word_count(content_text(m["content"]));
          }
        }
        OJson message;
        message["role"] = "assistant";
        if (r.tool_calls.empty()) {
          message["content"] = r.text.value_or("Hello from the model peer.");
        } else {
          // Tool calls without text carry a null content rather than an empty string.
          message["content"] = r.text ? OJson(*r.text) : OJson(nullptr);
          message["tool_calls"] = OJson::array();
          for (std::size_t i = 0; i < r.tool_calls.size(); ++i) {
            OJson fn;
            fn["name"] = r.tool_calls[i].name;
            if (r.tool_calls[i].arguments) fn["arguments"] = *r.tool_calls[i].arguments;
            // Request serial and call position together keep ids distinct: the second call in
            // request 3 is "call_peer_3_1".
            message["tool_calls"].push_back({{"id", "call_peer_" + std::to_string(n) + "_" +
                                                        std::to_string(i)},
                                             {"type", "function"},
                                             {"function", fn}});
          }
        }
        message["refusal"] = nullptr;
        // Only text is counted, so an answer made of tool calls alone reports 0 completion tokens.
        uint32_t completion = word_count(message["content"].is_string()
                                             ? message["content"].get<std::string>()
                                             : std::string());
        OJson out;
        out["id"] = "chatcmpl-peer-" + std::to_string(n);
        out["object"] = "chat.completion";
        out["created"] = created;
        out["model"] = model;
        out["choices"] = OJson::array();
        out["choices"].push_back({{"index", 0},
                                  {"message", message},
                                  {"logprobs", nullptr},
                                  {"finish_reason", r.tool_calls.empty() ? "stop" : "tool_calls"}});
        if (r.usage) {
          if (!r.usage->is_null()) out["usage"] = *r.usage;
        } else {
          out["usage"] = {{"prompt_tokens", prompt},
                          {"completion_tokens", completion},
                          {"total_tokens", prompt + completion}};
        }
        return json_answer(200, out);
      }
      case Route::messages: {
        uint32_t prompt = 0;
        // This format keeps the system prompt outside "messages", so it is counted separately.
        if (body.contains("system")) prompt += word_count(content_text(body["system"]));
        if (body.contains("messages") && body["messages"].is_array()) {
          for (const auto& m : body["messages"]) {
            if (m.is_object() && m.contains("content")) prompt += word_count(content_text(m["content"]));
          }
        }
        OJson content = OJson::array();
        std::string text = r.text.value_or(r.tool_calls.empty() ? "Hello from the model peer." : "");
        // A message without tool calls always has a text block, even an empty one; with tool calls
        // the block appears only when there is text, so a lone call gives exactly one tool_use
        // block.
        if (!text.empty() || r.tool_calls.empty()) content.push_back({{"type", "text"}, {"text", text}});
        for (std::size_t i = 0; i < r.tool_calls.size(); ++i) {
          // This format carries the input as an object, while the scripted arguments are text.
          // Absent, malformed or non-object arguments all become {}.
          Json input = Json::parse(r.tool_calls[i].arguments.value_or("{}"), nullptr, false);
          content.push_back({{"type", "tool_use"},
                             {"id", "toolu_peer_" + std::to_string(n) + "_" + std::to_string(i)},
                             {"name", r.tool_calls[i].name},
                             {"input", input.is_object() ? input : Json::object()}});
        }
        OJson out;
        out["id"] = "msg_peer_" + std::to_string(n);
        out["type"] = "message";
        out["role"] = "assistant";
        out["model"] = model;
        out["content"] = std::move(content);
        out["stop_reason"] = r.tool_calls.empty() ? "end_turn" : "tool_use";
        out["stop_sequence"] = nullptr;
        if (r.usage) {
          if (!r.usage->is_null()) out["usage"] = *r.usage;
        } else {
          out["usage"] = {{"input_tokens", prompt}, {"output_tokens", word_count(text)}};
        }
        return json_answer(200, out);
      }
      // Unknown routes were answered at the top; the case is here to keep the switch complete.
      case Route::unknown:
        break;
    }
    return json_answer(500, openai_error("unreachable", "server_error", {}));
  }
};

ModelPeer::ModelPeer() : ModelPeer(Options{}) {}

ModelPeer::ModelPeer(Options options) : impl_(std::make_shared<Impl>()) {
  // The options must be in place before start, because requests can reach the handler as soon as
  // the server listens.
  impl_->options = std::move(options);
  impl_->start();
}

// Stops the serving while Impl is still alive, since the handler works on it through a raw
// pointer.
ModelPeer::~ModelPeer() { impl_->server->stop(); }

uint16_t ModelPeer::port() const { return impl_->server->port(); }

std::string ModelPeer::origin() const { return impl_->server->origin(); }

std::string ModelPeer::base_url() const { return origin() + "/v1"; }

void ModelPeer::enqueue(const std::string& path, PeerReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts[path].push_back(std::move(reply));
}

void ModelPeer::enqueue(const std::string& path, std::vector<PeerReply> replies) {
  std::lock_guard lock(impl_->mutex);
  // One lock covers the batch, so replies queued from another thread cannot fall between these.
  for (auto& r : replies) impl_->scripts[path].push_back(std::move(r));
}

void ModelPeer::add_rule(const std::string& path, std::string contains, PeerReply reply, bool once) {
  std::lock_guard lock(impl_->mutex);
  // Rules are tried in the order they were added, so a narrow one has to come before a broader one
  // that also matches.
  impl_->rules[path].push_back(Rule{std::move(contains), std::move(reply), once});
}

void ModelPeer::set_required_key(std::optional<std::string> key) {
  std::lock_guard lock(impl_->mutex);
  impl_->options.required_key = std::move(key);
}

void ModelPeer::load_script(const nlohmann::json& script) { impl_->load_script(script); }

std::vector<PeerRequest> ModelPeer::requests() const { return impl_->server->requests(); }

std::vector<PeerRequest> ModelPeer::requests(std::string_view path) const {
  return impl_->server->requests(path);
}

std::size_t ModelPeer::request_count(std::string_view path) const {
  return impl_->server->request_count(path);
}

std::size_t ModelPeer::hangups() const { return impl_->server->hangups(); }

bool ModelPeer::wait_for_hangups(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->server->wait_for_hangups(n, limit);
}

bool ModelPeer::wait_for_requests(std::size_t n, std::chrono::milliseconds limit) const {
  return impl_->server->wait_for_requests(n, limit);
}

void ModelPeer::reset() {
  // Planned replies go first, then the record. The two steps are not one atomic action, so a
  // request still under way may land between them.
  impl_->reset();
  impl_->server->reset();
}

// The destructor stops the fixture again after this, so its stop has to tolerate a second call.
void ModelPeer::stop() { impl_->server->stop(); }

}  // namespace testing_support
