/*
 * Answers requests for the page's files from the compiled-in web root. Only GET and HEAD are
 * served; "/index.html" is redirected to "./", and other paths are cleaned, stripped of their
 * leading slash and looked up by binary search in the sorted file list. A folder, meaning an empty
 * name or a path ending in '/', is served by its index.html. Replies point at the compiled-in
 * bytes instead of copying them, and HEAD replies keep the content type but send headers only.
 */
#include "service/static_files.h"

#include <algorithm>
#include <string>

#include "platform/path_clean.h"
#include "service/web_root.h"

namespace tavix {

namespace {

// lower_bound works only because webRoot is sorted in byte order, the same order string_view's
// operator< uses.
const WebFile* findFile(std::string_view path) {
  auto files = webRoot();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const WebFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

Reply notFound() {
  Reply r;
  r.status = 404;
  r.contentType = "text/plain; charset=utf-8";
  r.body = "404 page not found\n";
  return r;
}

}  // namespace

std::string_view contentTypeFor(std::string_view name) {
  struct Type {
    std::string_view ext, type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".ttf", "font/ttf"},
      {".png", "image/png"},
  };
  // Compares the name's suffix with each extension in turn, e.g. "app.js" matches ".js"; names
  // without a listed extension fall back to octet-stream.
  for (const auto& t : kTypes)
    if (name.size() >= t.ext.size() && name.substr(name.size() - t.ext.size()) == t.ext)
      return t.type;
  return "application/octet-stream";
}

Reply serveStatic(std::string_view method, std::string_view path) {
  if (method != "GET" && method != "HEAD") {
    Reply r = methodNotAllowed();
    return r;
  }
  // The page's own address for its document is "/".
  if (path == "/index.html") {
    Reply r;
    r.status = 301;
    r.contentType = "text/plain; charset=utf-8";
    r.body = "Moved Permanently\n";
    // Relative, so the browser resolves it against /index.html and lands on the folder "/".
    r.location = "./";
    r.headersOnly = method == "HEAD";
    return r;
  }
  std::string clean = platform::cleanPath(path, '/');
  // The cleaned "/" becomes an empty name, meaning the root folder.
  std::string name = clean == "/" ? "" : clean.substr(1);
  // The raw path's trailing slash still marks a folder, so "/docs/" looks up "docs/index.html";
  // path is non-empty because it starts with "/".
  bool folder = name.empty() || path.back() == '/';
  const WebFile* file = nullptr;
  if (folder) {
    file = findFile(name.empty() ? "index.html" : name + "/index.html");
  } else {
    file = findFile(name);
  }
  if (!file) return notFound();
  Reply r;
  r.contentType = std::string(contentTypeFor(file->path));
  // Points into the compiled-in data, which outlives the reply.
  r.staticBody = file->data;
  r.useStaticBody = true;
  r.headersOnly = method == "HEAD";
  return r;
}

}  // namespace tavix
