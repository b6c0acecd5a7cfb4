#pragma once

#include <functional>
#include <memory>

namespace quorvan {

// Lets a service or a screen ask the home screen for its e-mail verification view without
// holding a reference to it.
class EmailVerificationPrompt {
  public:
    using Handler = std::shared_ptr<std::function<void()>>;

    // Calls the installed handler, if any. The handler may remove itself while it runs, so
    // the call holds its own reference.
    void request() const
    {
        const Handler handler = m_handler;
        if (handler && *handler) {
            (*handler)();
        }
    }
    void install(Handler handler) { m_handler = std::move(handler); }
    // Clears the handler only when `handler` is the one installed.
    void remove(const Handler& handler)
    {
        if (m_handler == handler) {
            m_handler.reset();
        }
    }
    bool hasHandler() const { return m_handler != nullptr; }

  private:
    Handler m_handler;
};

} // namespace quorvan
