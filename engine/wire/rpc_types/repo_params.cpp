/*
 * Reads a clone source, refusing a disallowed transport before any handler sees it, and names the
 * repository parameter records that get a reader. CloneUrl is not in that list because it is a
 * field inside CloneRepoParams, read through its own from_json.
 */
#include "engine/wire/rpc_types/repo_params.h"

#include "engine/wire/rpc_types/reader_impl.h"
#include "process/git_guard.h"
#include "util/utf8.h"

namespace rovedizi::rpc_types {

std::expected<CloneUrl, ParamsError> CloneUrl::from_json(const boost::json::value& value) {
  const auto* text = value.if_string();
  if (!text) return std::unexpected(invalid_type(value, "a string"));
  // Only the checked copy is trimmed, so leading blanks cannot hide a refused form: " ext::sh -c
  // x" is judged as "ext::sh -c x". The error is built from the original value and so quotes the
  // blanks.
  if (!process::allowed_git_url(util::trim(std::string_view(*text))))
    return std::unexpected(
        invalid_value(value, "a git URL over https, http, ssh, git or file, or a local path"));
  // Keeps the text as given, blanks included, so whoever uses it has to trim it again.
  return CloneUrl{std::string(*text)};
}

}  // namespace rovedizi::rpc_types

using namespace rovedizi::rpc_types;
ROVEDIZI_PARAMS_READER(ChangeRequestRepositoryParams)
ROVEDIZI_PARAMS_READER(ChangeRequestLookupParams)
ROVEDIZI_PARAMS_READER(ChangeRequestCommentParams)
ROVEDIZI_PARAMS_READER(ListChangeRequestPageParams)
ROVEDIZI_PARAMS_READER(CheckoutChangeRequestParams)
ROVEDIZI_PARAMS_READER(AddRepoParams)
ROVEDIZI_PARAMS_READER(CloneRepoParams)
ROVEDIZI_PARAMS_READER(CreateRepoParams)
ROVEDIZI_PARAMS_READER(ListGithubReposParams)
ROVEDIZI_PARAMS_READER(ListCloudBranchesParams)
ROVEDIZI_PARAMS_READER(RepoPathParams)
ROVEDIZI_PARAMS_READER(SwitchRefParams)
ROVEDIZI_PARAMS_READER(FileSearchParams)
ROVEDIZI_PARAMS_READER(ListFoldersParams)
ROVEDIZI_PARAMS_READER(CreateWorktreeParams)
ROVEDIZI_PARAMS_READER(DeleteWorktreeParams)
ROVEDIZI_PARAMS_READER(WorktreeSettings)
ROVEDIZI_PARAMS_READER(ListGitHistoryParams)
ROVEDIZI_PARAMS_READER(SearchGitHistoryParams)
ROVEDIZI_PARAMS_READER(GitAvatarAuthor)
ROVEDIZI_PARAMS_READER(ResolveGitAvatarsParams)
ROVEDIZI_PARAMS_READER(DiscardWorkingTreeParams)
