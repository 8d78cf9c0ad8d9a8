#pragma once

// The comment, actor and review-thread records of a pull request's detail: reading them from
// gh's (null-stripped) JSON and writing them in their fixed member order. A record reads from
// an object (unknown members ignored, a wrong type fails) or from an array holding its members
// in order. Pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace rovedizi::source_control {

struct ChangeRequestComment {
  std::string id;
  std::string url;
  std::optional<std::string> replyTo;  // the id of the comment answered
  bool viewerDidAuthor = false;
  std::string author;  // login, "" for a deleted account
  std::string body;
  std::string state;
  std::string createdAt;
  std::string submittedAt;
};

struct ChangeRequestReviewThread {
  std::string id;
  bool isResolved = false;
  bool isOutdated = false;
  std::string path;
  std::optional<std::uint64_t> line;
  std::optional<std::uint64_t> startLine;
  std::optional<std::uint64_t> originalLine;
  std::optional<std::uint64_t> originalStartLine;
  std::string diffSide;
  std::optional<std::string> startDiffSide;
  std::vector<ChangeRequestComment> comments;
};

std::optional<std::string> read_actor(const boost::json::value& value);
std::optional<ChangeRequestComment> read_comment(const boost::json::value& value);
std::optional<std::vector<ChangeRequestComment>> read_comment_list(const boost::json::value& value);
std::optional<ChangeRequestReviewThread> read_thread(const boost::json::value& value);

boost::json::object write_comment(const ChangeRequestComment& comment);
boost::json::object write_thread(const ChangeRequestReviewThread& thread);

}  // namespace rovedizi::source_control
