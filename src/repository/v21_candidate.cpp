#include "repository/v21_candidate.hpp"

namespace repository::v21_candidate
{

bool is_v21_candidate_json(json::Value const& value)
{
    if (!value.is_object())
    {
        return false;
    }
    if (auto const schema = value.find("schema");
        schema != value.end() && schema->is_string() && schema->get_ref<std::string const&>() == "com.movuna.library")
    {
        return true;
    }
    auto const status = value.find("contractStatus");
    return status != value.end() && status->is_string() && status->get_ref<std::string const&>() == "candidate"
           && value.contains("formatMinorVersion");
}

} // namespace repository::v21_candidate
