#pragma once
// Starts a program in the background, both its output streams going to a
// file, with this process's environment changed by a few variables.
#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace tandemly::testing {

// args[0] is looked up in PATH unless it holds a slash. Each entry of env
// is "NAME=value" to set NAME, or "NAME" to remove it. Returns the pid, or
// -1 when it could not start.
inline pid_t spawnWithOutput(std::vector<std::string> args, const std::filesystem::path& out,
                             const std::vector<std::string>& env = {}) {
  auto name = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& c) { return name(c) == name(v); }))
      envs.emplace_back(v);
  }
  for (const auto& c : env)
    if (c.find('=') != std::string::npos) envs.push_back(c);
  std::vector<char*> envp, argv;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace tandemly::testing
