// Writes the cross-implementation vectors of the group cipher, and the seed
// corpora of the fuzz targets.
//
//   make_vectors <file.json>         the vectors (tests/vectors/cipher.json)
//   make_vectors --corpus <folder>   one sub-folder of seeds per fuzz target
//
// Every sealed item uses a fresh random nonce, so each run writes different
// sealed bytes that open to the same content.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/cipher.h"
#include "core/config.h"
#include "core/json.h"
#include "core/message.h"
#include "fuzz/fuzz_support.h"

namespace tandemly {
namespace {

// These three keys feed every section of the vectors, and cipherFor caches one cipher per key.
constexpr const char* kSpaceKey = " ";
constexpr const char* kCyrillicKey = "ключ нашей семьи";
constexpr const char* kPlainKey = "correct horse battery staple";

// Only type, ID, From, Name, Platform and Time are set here; the other fields keep their defaults.
// helloFromComputer and pictureClip start from this message.
Message firstSix() {
  Message m;
  m.Type = "get";
  m.ID = "5e0d2c9a81f3b7e4a6c0d9f1";
  m.From = "7f3a9c1e5b2d4f60";
  m.Name = "iPhone";
  m.Platform = "ios";
  m.Time = 1718000000000;
  return m;
}

// Every field except Data is filled in, with non-ASCII text, quotes, backslashes and control
// characters to test escaping. Because Data is unset, its binary vector has an empty payload.
Message everyField() {
  Message m;
  m.Type = "desktops";
  m.ID = "0123456789abcdef01234567";
  m.From = "00112233aabbccdd";
  m.Name = "Ноутбук «Кухня»";
  m.Platform = "windows";
  m.Time = 1718000000123;
  m.Text = "Привет 👋\n\"quoted\" <tag> & \\ \t";
  m.Port = 47823;
  m.Desktops = {{"00112233aabbccdd", "Ноутбук «Кухня»", "windows", {"192.168.1.20:47823", "[fe80::1]:47823"}},
                {"8899aabbccddeeff", "Mac", "darwin", {}}};
  m.Phones = {{"7f3a9c1e5b2d4f60", "iPhone", "ios", "", true, "Mac"},
              {"1a2b3c4d5e6f7081", "Pixel", "android", "", false, ""}};
  m.Kind = "image";
  m.Mime = "image/png";
  m.Width = 1920;
  m.Height = 1080;
  m.Size = 2345678;
  m.Hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  m.Thumb = {0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0x00};
  m.File = "отчёт 2024.pdf";
  m.Blob = "c0ffee00c0ffee00c0ffee00c0ffee00";
  return m;
}

Message helloFromComputer() {
  Message m = firstSix();
  m.Type = "hello";
  m.Name = "desk";
  m.Platform = "linux";
  m.From = "00112233aabbccdd";
  m.Port = 47823;
  return m;
}

Message pictureClip() {
  Message m = firstSix();
  m.Type = "clip";
  m.Platform = "linux";
  m.Kind = "image";
  m.Width = 2;
  m.Height = 1;
  m.Hash = "0000000000000000000000000000000000000000000000000000000000000000";
  m.Thumb = {0xff, 0xd8, 0xff};
  m.Data = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 0x0d, 'I', 'H', 'D', 'R'};
  // Size is taken from Data so the two always agree; here that is 16 bytes.
  m.Size = int64_t(m.Data.size());
  return m;
}

// The reply for a picture that is gone: no size, no mime, no payload.
Message goneImageReply() {
  Message m;
  m.Type = "image";
  m.ID = "abcdefabcdefabcdefabcdef";
  m.From = "00112233aabbccdd";
  m.Kind = "image";
  m.Hash = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  return m;
}

// The static map keeps one cipher per key for the whole run, so the reference returned stays
// valid. operator[] first inserts an empty pointer, which the check below fills. If a cipher
// cannot be made, the program prints the error and exits with status 1.
const Cipher& cipherFor(const std::string& key) {
  static std::map<std::string, std::shared_ptr<const Cipher>> ciphers;
  auto& c = ciphers[key];
  if (!c) {
    auto made = NewCipher(key);
    if (!made) {
      std::fprintf(stderr, "make_vectors: %s\n", made.error().text().c_str());
      std::exit(1);
    }
    c = *made;
  }
  return *c;
}

// must unwraps a Result or ends the program with status 1, which keeps the vector-building code
// free of error branches.
template <class T>
T must(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "make_vectors: %s\n", r.error().text().c_str());
    std::exit(1);
  }
  return std::move(*r);
}

Json vectors() {
  Json out = Json::object();
  // The label is written out so other implementations can check they use the same one.
  out["groupIdLabel"] = std::string(kGroupIdLabel);

  Json groups = Json::array();
  for (const char* key : {kSpaceKey, kCyrillicKey, kPlainKey}) {
    const Cipher& c = cipherFor(key);
    Json g = Json::object();
    g["key"] = key;
    // Derived keys are written as hex, so other implementations can compare their own derivation
    // with these.
    g["sealingKey"] = hexEncode(c.sealingKey());
    g["groupId"] = c.GroupID();
    g["caSeed"] = hexEncode(c.caSeed());
    groups.push_back(std::move(g));
  }
  out["groups"] = std::move(groups);

  Json envelopes = Json::array();
  // Each message is paired with a different key, so every key yields at least one sealed envelope.
  for (const auto& [key, m] : std::vector<std::pair<std::string, Message>>{
           {kCyrillicKey, everyField()}, {kSpaceKey, firstSix()}, {kPlainKey, helloFromComputer()}}) {
    Json e = Json::object();
    e["key"] = key;
    // The plain JSON sits beside the sealed form, so a reader can check that what it opens
    // matches.
    e["json"] = messageJson(m);
    e["sealed"] = must(cipherFor(key).Seal(m));
    envelopes.push_back(std::move(e));
  }
  out["envelopes"] = std::move(envelopes);

  Json binary = Json::array();
  for (const auto& [key, m] : std::vector<std::pair<std::string, Message>>{
           {kPlainKey, pictureClip()}, {kSpaceKey, goneImageReply()}, {kCyrillicKey, everyField()}}) {
    Json b = Json::object();
    b["key"] = key;
    b["json"] = messageJson(m);
    // The payload is written separately in hex beside its JSON and sealed form.
    b["payload"] = hexEncode(m.Data);
    b["sealed"] = hexEncode(must(cipherFor(key).SealBinary(m)));
    binary.push_back(std::move(b));
  }
  out["binary"] = std::move(binary);

  struct Chunk {
    std::string key, transfer;
    int64_t index;
    Bytes plain;
  };
  const std::string blobId = "3f1e0c9b8a7d6e5f4a3b2c1d0e0f1a2b";
  Json chunks = Json::array();
  // The cases cover index 0, an index beyond 32 bits ((1<<40)+7 = 1099511627783), a negative
  // index, and an empty body under a different transfer id.
  for (const auto& c : std::vector<Chunk>{
           {kPlainKey, blobId, 0, {'f', 'i', 'r', 's', 't'}},
           {kPlainKey, blobId, (int64_t(1) << 40) + 7, {0x00, 0xff, 0x10}},
           {kCyrillicKey, blobId, -1, {'n', 'e', 'g'}},
           {kSpaceKey, "upload-9", 3, {}},
       }) {
    Json j = Json::object();
    j["key"] = c.key;
    j["transfer"] = c.transfer;
    j["index"] = c.index;
    j["plain"] = hexEncode(c.plain);
    j["sealed"] = hexEncode(must(cipherFor(c.key).SealChunk(c.transfer, c.index, c.plain)));
    chunks.push_back(std::move(j));
  }
  out["chunks"] = std::move(chunks);
  return out;
}

// The stream state is checked after close, so a failed final flush also counts as a failure.
bool writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), std::streamsize(bytes.size()));
  f.close();
  if (!f) std::fprintf(stderr, "make_vectors: cannot write %s\n", path.c_str());
  return bool(f);
}

// One mode byte comes before the rest of the seed.
std::string withMode(uint8_t mode, std::string_view rest) { return std::string(1, char(mode)) + std::string(rest); }

// A seed is laid out as the mode byte, a one-byte id length, the id, the index as eight big-endian
// bytes, then the body. For example, id "blob" with index -1 gives 0x04, "blob", then eight 0xff
// bytes.
std::string chunkInput(uint8_t mode, std::string_view id, int64_t index, std::span<const uint8_t> body) {
  std::string s(1, char(mode));
  s += char(id.size());
  s += id;
  for (int shift = 56; shift >= 0; shift -= 8) s += char(uint64_t(index) >> shift);
  s += asText(body);
  return s;
}

// Seeds are grouped by target name and written to root/<target>/seed-NN. The function stops at the
// first file that cannot be written.
bool corpus(const std::filesystem::path& root) {
  using fuzz::kPlaintext;
  using fuzz::kRawFrame;
  const Cipher& c = fuzz::cipher();
  // The JSON seeds mix real messages with unknown keys, wrong types, bad base64, deep nesting and
  // truncated text. They serve both the parse_message and open targets.
  const std::vector<std::string> jsons = {
      messageJson(everyField()),
      messageJson(firstSix()),
      R"({"type":"hello","port":0,"unknown":[1,{"a":null}]})",
      R"({"desktops":[{"id":"d","addrs":null}],"phones":[{"inbound":true}],"thumb":"QUI="})",
      R"({"time":"not a number"})",
      R"({"thumb":"QUI"})",
      "[[[[]]]]",
      "{",
  };
  // The header is a four-byte length with only its last byte set, followed by the JSON of
  // pictureClip.
  const Bytes header = [] {
    std::string h = messageJson(pictureClip());
    Bytes b = {0, 0, 0, uint8_t(h.size())};
    b.insert(b.end(), h.begin(), h.end());
    return b;
  }();

  // std::map keeps the targets in name order when they are written.
  std::map<std::string, std::vector<std::string>> seeds;
  for (const auto& j : jsons) seeds["parse_message"].push_back(j);

  auto& open = seeds["open"];
  open.push_back(withMode(kRawFrame, must(c.Seal(everyField()))));
  open.push_back(withMode(kRawFrame, must(c.Seal(firstSix()))));
  open.push_back(withMode(kRawFrame, R"({"n":"AAAAAAAAAAAAAAAA","c":"AAAA"})"));
  open.push_back(withMode(kRawFrame, "not json"));
  for (const auto& j : jsons) open.push_back(withMode(kPlaintext, j));

  auto& binary = seeds["open_binary"];
  binary.push_back(withMode(kRawFrame, asText(must(c.SealBinary(pictureClip())))));
  binary.push_back(withMode(kRawFrame, asText(must(c.SealBinary(goneImageReply())))));
  binary.push_back(withMode(kRawFrame, std::string(27, '\0')));
  binary.push_back(withMode(kPlaintext, asText(header)));
  binary.push_back(withMode(kPlaintext, std::string(asText(header)) + "payload"));
  // The explicit length is needed because the literal holds NUL bytes. Its length byte, 0xff,
  // claims far more than the two bytes of "{}" that follow.
  binary.push_back(withMode(kPlaintext, std::string("\0\0\0\xff{}", 6)));
  binary.push_back(withMode(kPlaintext, "\0\0"));

  auto& chunk = seeds["open_chunk"];
  const Bytes body = {'c', 'h', 'u', 'n', 'k'};
  chunk.push_back(chunkInput(kRawFrame, "blob", 0, must(c.SealChunk("blob", 0, body))));
  chunk.push_back(chunkInput(kRawFrame, "blob", -1, must(c.SealChunk("blob", -1, Bytes{}))));
  chunk.push_back(chunkInput(kRawFrame, "blob", 7, Bytes(27)));
  // A plaintext chunk with an index beyond 32 bits exercises all eight index bytes.
  chunk.push_back(chunkInput(kPlaintext, "up", (int64_t(1) << 40) + 7, body));
  chunk.push_back(chunkInput(kPlaintext, "", 0, Bytes{}));

  // This config fills each field set here, with non-ASCII text and markup in the device name.
  Config cfg;
  cfg.DeviceID = "00112233aabbccdd";
  cfg.DeviceName = "Кухня <desk>";
  cfg.Secret = "group key";
  cfg.Port = 47823;
  cfg.Enabled = true;
  cfg.ManualPeers = {"192.168.1.9:47823"};
  cfg.ManualPeersSet = true;
  cfg.KnownPeers = {{"8899aabbccddeeff", "Mac", "192.168.1.7:47823", 1718000000000}};
  cfg.KnownPeersSet = true;
  cfg.MaxFileMB = 100;
  cfg.KeepFilesDays = 7;
  cfg.SeenDevices = {{"8899aabbccddeeff", "Mac", "darwin", 1718000000000}};
  auto& config = seeds["parse_config"];
  config.push_back(configJson(cfg));
  // The seeds run from a default config and empty JSON through null and wrongly typed fields to a
  // truncated document.
  config.push_back(configJson(Config{}));
  config.push_back("{}");
  config.push_back("null");
  config.push_back(R"({"port":"47823","manualPeers":[1]})");
  config.push_back(R"({"knownPeers":[{"id":"x","lastSeen":1e3}],"unknown":true})");
  config.push_back("{\"deviceName\":");

  for (const auto& [target, list] : seeds) {
    auto dir = root / target;
    std::error_code ec;
    // A failure to create the folder is ignored here and surfaces when writeFile cannot open the
    // seed.
    std::filesystem::create_directories(dir, ec);
    for (size_t i = 0; i < list.size(); ++i) {
      // Names are zero-padded to two digits, so i = 3 gives seed-03 and i = 12 gives seed-12.
      std::string name = "seed-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      if (!writeFile(dir / name, list[i])) return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace tandemly

// --corpus with a folder writes the seeds. A single argument writes the vectors as JSON indented
// by two, with a trailing newline. Either path exits 0 on success and 1 on failure. Anything else
// prints the usage and exits 2.
int main(int argc, char** argv) {
  using namespace tandemly;
  if (argc == 3 && std::string_view(argv[1]) == "--corpus") return corpus(argv[2]) ? 0 : 1;
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_vectors <file.json> | make_vectors --corpus <folder>\n");
    return 2;
  }
  return writeFile(argv[1], vectors().dump(2) + "\n") ? 0 : 1;
}
