#include "engine/wire/rpc_types/repo_results.h"

#include "engine/wire/rpc_types/writer_impl.h"

using namespace rovedizi::rpc_types;
ROVEDIZI_RESULT_WRITER(ListFoldersResult)
ROVEDIZI_RESULT_WRITER(ListDrivesResult)
ROVEDIZI_RESULT_WRITER(SearchHomeFoldersResult)
ROVEDIZI_RESULT_WRITER(std::vector<FileSearchHit>)
ROVEDIZI_RESULT_WRITER(Repo)
ROVEDIZI_RESULT_WRITER(std::vector<Repo>)
ROVEDIZI_RESULT_WRITER(std::vector<std::string>)
ROVEDIZI_RESULT_WRITER(std::vector<BranchEntry>)
ROVEDIZI_RESULT_WRITER(SwitchRefResult)
ROVEDIZI_RESULT_WRITER(GitHistoryPage)
ROVEDIZI_RESULT_WRITER(AvatarMap)
