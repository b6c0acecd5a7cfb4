/*
 * Exits with 0 if the stored task has already finished.
 */
#include <QCoro/QCoroTask>

QCoro::Task<> work()
{
    co_return;
}

int main()
{
    auto task = work();
    return task.isReady() ? 0 : 1;
}
