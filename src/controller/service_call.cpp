#include "controller/service_call.h"

#include "account/pay_api.h"

namespace ServiceCall {

std::string failureText(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const HTTPError& e) {
        return e.msg;
    } catch (const std::exception&) {
    }
    return "Нет связи с " + PayApi::host();
}

}  // namespace ServiceCall
