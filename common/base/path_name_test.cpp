/*
 * Table tests for the path name functions: each path goes through all four element functions at
 * once, then JoinPath and BelowRoot get tables of their own.
 */
#include "common/base/path_name.h"

#include <gtest/gtest.h>

namespace orveld {
namespace {

TEST(PathName, ElementsOfAPath) {
  struct {
    // "/a//b//" shows DirName also stripping the slashes before the last element, giving "/a" and
    // not "/a/"; "//a" shows a doubled leading slash still yields the root.
    std::string_view path, stripped, tail, base, dir;
  } cases[] = {
      {"", "", "", ".", "."},
      {"/", "/", "", "/", "/"},
      {"//", "/", "", "/", "/"},
      {"a", "a", "a", "a", "."},
      {"a/", "a", "", "a", "."},
      {"/a", "/a", "a", "a", "/"},
      {"a/b", "a/b", "b", "b", "a"},
      {"/a/b", "/a/b", "b", "b", "/a"},
      {"/a//b//", "/a//b", "", "b", "/a"},
      {"//a", "//a", "a", "a", "/"},
      {"./x.tar.gz", "./x.tar.gz", "x.tar.gz", "x.tar.gz", "."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(StripTrailingSlashes(c.path), c.stripped) << "[" << c.path << "]";
    EXPECT_EQ(PathTail(c.path), c.tail) << "[" << c.path << "]";
    EXPECT_EQ(BaseName(c.path), c.base) << "[" << c.path << "]";
    EXPECT_EQ(DirName(c.path), c.dir) << "[" << c.path << "]";
  }
}

TEST(PathName, JoiningAndCuttingARoot) {
  struct {
    std::string_view dir, name, joined;
  } joins[] = {
      {"", "x", "x"},           {"/", "x", "/x"},           {"//", "x", "/x"},
      {"/etc", "x", "/etc/x"},  {"/etc/", "x", "/etc/x"},   {"/etc//", "web.yaml", "/etc/web.yaml"},
      {"a", "b/c", "a/b/c"},
  };
  for (const auto& c : joins) EXPECT_EQ(JoinPath(c.dir, c.name), c.joined) << c.dir << " + " << c.name;

  // With an empty root the skip is 0 + 1 bytes, so "/a" loses only its leading '/'; the "/r" cases
  // show a path no longer than root plus '/' yields "".
  struct {
    std::string_view root, path, below;
  } cuts[] = {
      {"/usr/lib/orveld/profiles", "/usr/lib/orveld/profiles/web/nginx.conf", "web/nginx.conf"},
      {"/usr/lib/orveld/profiles/", "/usr/lib/orveld/profiles/web/nginx.conf", "web/nginx.conf"},
      {"/", "/a/b", "a/b"},
      {"/r", "/r", ""},
      {"/r", "/r/", ""},
      {"", "/a", "a"},
  };
  for (const auto& c : cuts) EXPECT_EQ(BelowRoot(c.root, c.path), c.below) << c.root << " | " << c.path;
}

}  // namespace
}  // namespace orveld
