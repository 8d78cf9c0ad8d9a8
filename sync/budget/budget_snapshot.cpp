/*
 * Turns a BudgetSnapshot into a JSON object for reporting. Members keep the order written here,
 * and budget_test.cpp compares the serialized text whole, so renaming, adding or moving one
 * changes what that test must expect.
 */
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "sync/budget/sync_budget.h"

namespace rovedizi::sync::budget {

boost::json::value BudgetSnapshot::to_json() const {
  return boost::json::object{{"sockets", sockets},
                             {"socketLimit", socket_limit},
                             {"dials", dials},
                             {"dialLimit", dial_limit},
                             {"http", http},
                             {"httpLimit", http_limit},
                             {"waiting", waiting},
                             {"socketWaiting", socket_waiting},
                             {"resourcePaused", resource_paused}};
}

}  // namespace rovedizi::sync::budget
