"""asyncio tasks: gather, cancellation, async generators, failing tasks."""
import asyncio


async def ticker(name, count, log):
    for number in range(count):
        await asyncio.sleep(0)
        log.append("{} {}".format(name, number))
    return name.upper()


async def failing():
    await asyncio.sleep(0)
    raise ValueError("task failed")


async def sleeper(log):
    try:
        await asyncio.sleep(10)
    except asyncio.CancelledError:
        log.append("cancelled")
        raise


async def agen(limit):
    for number in range(limit):
        await asyncio.sleep(0)
        yield number * number


async def main():
    log = []
    results = await asyncio.gather(ticker("a", 3, log), ticker("b", 2, log), failing(), return_exceptions=True)
    print([repr(result) for result in results])
    task = asyncio.ensure_future(sleeper(log))
    await asyncio.sleep(0)
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        log.append("task cancelled: {}".format(task.cancelled()))
    squares = [value async for value in agen(4)]
    try:
        await asyncio.wait_for(asyncio.sleep(5), timeout=0.01)
    except asyncio.TimeoutError:
        log.append("timed out")
    print(squares)
    print(sorted(log))


asyncio.run(main())
