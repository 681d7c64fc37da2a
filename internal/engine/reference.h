// Image references: the grammar check and the normalisation every Engine call and every
// registry-credential lookup applies to an image name.
//
//   reference := name [ ":" tag ] [ "@" digest ]
//   name      := [ domain "/" ] path-component { "/" path-component }
//   domain    := host [ ":" port ]            (DNS name, IPv4 or [IPv6])
//   path-component := [a-z0-9]+ ( ( "." | "_" | "__" | "-"+ ) [a-z0-9]+ )*
//   tag       := [A-Za-z0-9_][A-Za-z0-9_.-]{0,127}
//   digest    := algorithm ":" hex   (algorithm [A-Za-z][A-Za-z0-9]* joined by "+._-", 32+ hex)
//
// The first component is the domain when it contains "." or ":", is "localhost", or has an
// upper-case letter; otherwise the name belongs to the public registry, "docker.io". The
// public registry's legacy host names (index.docker.io, registry-1.docker.io,
// registry.hub.docker.com) become "docker.io", and a one-component path there gains the
// "library/" namespace. A name is at most 255 characters. No "\" is ever read as "/".
#pragma once

#include <string>
#include <string_view>

#include "internal/rt/error.h"

namespace brelmoth::engine {

inline constexpr std::string_view kDefaultRegistry = "docker.io";

struct Reference {
  std::string Domain;  // "docker.io", "registry.example.com:5000", "127.0.0.1:5000"
  std::string Path;    // "library/alpine", "group/project/image"
  std::string Tag;     // empty when none was given
  std::string Digest;  // "sha256:<hex>"; empty when none was given

  // Domain "/" Path.
  std::string Name() const;
  // The whole normalised reference: Name, then ":" Tag and "@" Digest where set.
  std::string String() const;
  bool operator==(const Reference&) const = default;
};

// Checks `text` against the grammar and normalises it. Errors name the problem and quote the
// text: "invalid reference format: repository name must be lowercase", "invalid reference
// format", "repository name must not be more than 255 characters".
rt::Result<Reference> ParseReference(std::string_view text);

// The reference with the tag "latest" when it has neither a tag nor a digest.
Reference WithDefaultTag(Reference ref);

// True when `text` is an image ID or digest rather than a name: "sha256:<64 hex>" or 64 hex.
bool IsImageID(std::string_view text);

}  // namespace brelmoth::engine
