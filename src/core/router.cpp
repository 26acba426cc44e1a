/*
 * Brings paths to clean form and matches them against registered patterns. Route first redirects
 * any path that cleanPath would change. It then tries an exact match, then a redirect to the slash
 * form when that pattern exists, then the longest subtree prefix.
 */
#include "core/router.h"

#include <vector>

namespace tandemly {

std::string cleanPath(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  // Running until i reaches size handles the segment after the last slash. For example, "/a/../b/"
  // splits into "", "a", "..", "b", "" and leaves ["b"], which gives "/b/".
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(i, slash - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = slash + 1;
  }
  std::string out;
  for (auto p : parts) out += "/" + std::string(p);
  if (out.empty()) return "/";
  if (path.ends_with('/')) out += "/";
  return out;
}

Status Router::Handle(std::string pattern, std::shared_ptr<const HttpHandler> handler) {
  if (pattern.empty() || pattern.front() != '/') return fail("invalid pattern \"" + pattern + "\"");
  if (!handler) return fail("nil handler for \"" + pattern + "\"");
  if (routes_.contains(pattern)) return fail("multiple registrations for " + pattern);
  routes_.emplace(std::move(pattern), std::move(handler));
  return {};
}

Router::Match Router::Route(std::string_view path) const {
  std::string clean = cleanPath(path);
  // For example, "/a//b" redirects to "/a/b".
  if (clean != path) return {nullptr, clean, ""};

  if (auto it = routes_.find(path); it != routes_.end()) return {it->second, "", it->first};
  // "/blob" with only "/blob/" registered goes to the subtree's root.
  if (!path.ends_with('/')) {
    std::string withSlash = std::string(path) + "/";
    if (routes_.contains(withSlash)) return {nullptr, withSlash, ""};
  }
  const std::pair<const std::string, std::shared_ptr<const HttpHandler>>* best = nullptr;
  for (const auto& entry : routes_) {
    const std::string& pattern = entry.first;
    // Only patterns ending in a slash are subtrees; the length comparison, not the map order,
    // picks the longest.
    if (!pattern.ends_with('/') || !path.starts_with(pattern)) continue;
    if (!best || pattern.size() > best->first.size()) best = &entry;
  }
  if (best) return {best->second, "", best->first};
  return {};
}

}  // namespace tandemly
