/*
 * Converts the wire records to and from JSON: the toJson overloads write a Desktop, Peer or
 * Message, leaving out optional fields that are empty or zero, and the readers in the anonymous
 * namespace turn a parsed JSON object back into the same records. messageFromJson reads every key
 * toJson can write. readList handles the two nested record lists and readThumb the base64 picture.
 * parseMessage adds the text-to-JSON step in front. Data has no key on either side, so it comes
 * back empty.
 */
#include "core/message.h"

namespace tandemly {

namespace {

Json stringList(const std::vector<std::string>& list) {
  // Peers written in other languages send null for an empty list, and read
  // null back as empty, so null is the wire form of "none".
  if (list.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

// The key is read as a string first, so a non-string thumb fails in readField; a string that does
// not decode fails with the decoder's error wrapped under the field name, and out is assigned only
// on success.
Status readThumb(const Json& obj, Bytes& out) {
  std::string text;
  if (auto st = readField(obj, "thumb", text); !st) return st;
  auto bytes = base64Decode(text);
  if (!bytes) return failWrap("field \"thumb\"", bytes.error());
  out = std::move(*bytes);
  return {};
}

Result<Desktop> desktopFromJson(const Json& v) {
  if (auto st = expectObject(v, "desktop"); !st) return fail(st.error());
  Desktop d;
  // The braced list runs every readField, in order, before the loop looks at any result; the loop
  // then returns the first failure in key order.
  for (auto st : {readField(v, "id", d.ID), readField(v, "name", d.Name), readField(v, "platform", d.Platform),
                  readField(v, "addrs", d.Addrs)})
    if (!st) return fail(st.error());
  return d;
}

Result<Peer> peerFromJson(const Json& v) {
  if (auto st = expectObject(v, "peer"); !st) return fail(st.error());
  Peer p;
  for (auto st : {readField(v, "id", p.ID), readField(v, "name", p.Name), readField(v, "platform", p.Platform),
                  readField(v, "addr", p.Addr), readField(v, "inbound", p.Inbound), readField(v, "via", p.Via)})
    if (!st) return fail(st.error());
  return p;
}

// Reads the list under key with one element reader; missing or null is empty.
template <class T, class F>
Status readList(const Json& obj, const char* key, std::vector<T>& out, F element) {
  auto it = obj.find(key);
  // A missing or null key returns success without touching out, so the caller's value (empty for a
  // fresh Message) stays.
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array())
    return fail(std::string("cannot unmarshal ") + it->type_name() + " into field \"" + key + "\" of type list");
  std::vector<T> list;
  list.reserve(it->size());
  // Elements go into a local list and out is replaced only after all of them have been read, so a
  // failure leaves out unchanged; the error is prefixed with the key and index, e.g. "phones[2]".
  for (size_t i = 0; i < it->size(); ++i) {
    auto v = element((*it)[i]);
    if (!v) return failWrap(std::string(key) + "[" + std::to_string(i) + "]", v.error());
    list.push_back(std::move(*v));
  }
  out = std::move(list);
  return {};
}

}  // namespace

Json toJson(const Desktop& d) {
  Json j = Json::object();
  j["id"] = d.ID;
  j["name"] = d.Name;
  j["platform"] = d.Platform;
  // Addrs is always written, as null when empty, while Peer's Via below is left out entirely when
  // empty.
  j["addrs"] = stringList(d.Addrs);
  return j;
}

Json toJson(const Peer& p) {
  Json j = Json::object();
  j["id"] = p.ID;
  j["name"] = p.Name;
  j["platform"] = p.Platform;
  j["addr"] = p.Addr;
  j["inbound"] = p.Inbound;
  if (!p.Via.empty()) j["via"] = p.Via;
  return j;
}

Json toJson(const Message& m) {
  Json j = Json::object();
  j["type"] = m.Type;
  j["id"] = m.ID;
  j["from"] = m.From;
  j["name"] = m.Name;
  j["platform"] = m.Platform;
  j["time"] = m.Time;
  // Type through Time are always written; each later field appears only when non-empty or
  // non-zero, so a message with Port 0 carries no "port" key.
  if (!m.Text.empty()) j["text"] = m.Text;
  if (m.Port != 0) j["port"] = m.Port;
  if (!m.Desktops.empty()) {
    Json a = Json::array();
    for (const auto& d : m.Desktops) a.push_back(toJson(d));
    j["desktops"] = std::move(a);
  }
  if (!m.Phones.empty()) {
    Json a = Json::array();
    for (const auto& p : m.Phones) a.push_back(toJson(p));
    j["phones"] = std::move(a);
  }
  if (!m.Kind.empty()) j["kind"] = m.Kind;
  if (!m.Mime.empty()) j["mime"] = m.Mime;
  if (m.Width != 0) j["w"] = m.Width;
  if (m.Height != 0) j["h"] = m.Height;
  if (m.Size != 0) j["size"] = m.Size;
  if (!m.Hash.empty()) j["hash"] = m.Hash;
  if (!m.Thumb.empty()) j["thumb"] = base64Encode(m.Thumb);
  if (!m.File.empty()) j["file"] = m.File;
  if (!m.Blob.empty()) j["blob"] = m.Blob;
  return j;
}

std::string messageJson(const Message& m) { return dumpCompact(toJson(m)); }

Result<Message> messageFromJson(const Json& value) {
  if (auto st = expectObject(value, "message"); !st) return fail(st.error());
  Message m;
  for (auto st : {
           readField(value, "type", m.Type),
           readField(value, "id", m.ID),
           readField(value, "from", m.From),
           readField(value, "name", m.Name),
           readField(value, "platform", m.Platform),
           readField(value, "time", m.Time),
           readField(value, "text", m.Text),
           readField(value, "port", m.Port),
           readList(value, "desktops", m.Desktops, desktopFromJson),
           readList(value, "phones", m.Phones, peerFromJson),
           readField(value, "kind", m.Kind),
           readField(value, "mime", m.Mime),
           readField(value, "w", m.Width),
           readField(value, "h", m.Height),
           readField(value, "size", m.Size),
           readField(value, "hash", m.Hash),
           readThumb(value, m.Thumb),
           readField(value, "file", m.File),
           readField(value, "blob", m.Blob),
       })
    if (!st) return fail(st.error());
  return m;
}

Result<Message> parseMessage(std::string_view json) {
  auto value = parseJson(json);
  if (!value) return fail(value.error());
  return messageFromJson(*value);
}

}  // namespace tandemly
