// The sync budget's refusal: an admission that cannot even wait for its permit, because as many
// admissions as the wait queue holds already wait.
#pragma once

#include <string>

namespace rovedizi::sync::budget {

struct AdmissionRefused {
  enum class Case {
    QueueFull,  // "sync admission queue full"
  };
  Case which = Case::QueueFull;
};

inline std::string to_string(const AdmissionRefused& refused) {
  switch (refused.which) {
    case AdmissionRefused::Case::QueueFull:
      return "sync admission queue full";
  }
  return "sync admission queue full";
}

}  // namespace rovedizi::sync::budget
