#pragma once
// The request router of the HTTPS server: a pattern is an exact path, or a
// subtree when it ends in "/"; the longest matching pattern wins. Paths that
// are not in clean form, and a subtree's root written without its slash,
// are redirected as the standard router does.
//
// Thread safety: Handle before serving starts; Route from any thread after.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tandemly {

class HttpHandler;

class Router {
 public:
  // Fails for an empty pattern, one without a leading "/", or one that is
  // registered already.
  Status Handle(std::string pattern, std::shared_ptr<const HttpHandler> handler);

  struct Match {
    std::shared_ptr<const HttpHandler> handler;  // null: see redirect, else not found
    std::string redirect;                        // path to redirect to (301), or empty
    std::string pattern;                         // the pattern that matched
  };
  Match Route(std::string_view path) const;

 private:
  std::map<std::string, std::shared_ptr<const HttpHandler>, std::less<>> routes_;
};

// The clean form of a slash-separated path: one leading "/", no empty, "."
// or ".." elements, a trailing "/" kept when the path had one.
std::string cleanPath(std::string_view path);

}  // namespace tandemly
