"""Messages from the broker to the service's loop under a flood: the loop
takes them in order, a batch a turn, so that its other work goes on between
batches; the link stops reading its socket while too many wait, and sends
error answers only while the broker's acknowledgements keep up, so that
neither queue grows without end."""

import asyncio
import socket
import threading
import unittest

from quendal.service.mqtt.client import MAX_BACKLOG
from quendal.service.mqtt.handover import Handover
from quendal.service.mqtt.link import OUTBOX_WINDOW, Link


def new_loop(case):
    loop = asyncio.new_event_loop()
    case.addCleanup(loop.close)
    return loop


def run_until(loop, done, turns=10_000):
    """Turn the loop until done() or `turns` turns; the number of turns."""
    for n in range(turns):
        if done():
            return n
        loop.run_until_complete(asyncio.sleep(0))
    raise AssertionError("the loop never got there")


class TestHandover(unittest.TestCase):
    def test_in_order_and_a_batch_a_turn(self):
        loop = new_loop(self)
        h = Handover(most=1000, batch=4)
        h.loop = loop
        done, seen = [], []

        def tick():                       # the loop's other work: once every turn
            seen.append(len(done))
            if len(done) < 50:
                loop.call_soon(tick)
        loop.call_soon(tick)
        for i in range(50):
            h.put(done.append, i)
        run_until(loop, lambda: len(done) == 50 and seen[-1] == 50)
        self.assertEqual(done, list(range(50)))
        steps = [b - a for a, b in zip(seen, seen[1:])]
        self.assertEqual(seen[0], 0)
        self.assertLessEqual(max(steps), 4, seen)
        self.assertEqual(len(h), 0)

    def test_put_from_another_thread_while_the_loop_drains(self):
        loop = new_loop(self)
        h = Handover(most=100_000, batch=8)
        h.loop = loop
        done = []

        def producer():
            for i in range(5000):
                h.put(done.append, i)
        t = threading.Thread(target=producer)
        t.start()
        run_until(loop, lambda: not t.is_alive() and len(done) == 5000, turns=100_000)
        t.join()
        self.assertEqual(done, list(range(5000)))

    def test_a_callback_that_raises_does_not_stop_the_rest(self):
        loop = new_loop(self)
        errors = []
        loop.set_exception_handler(lambda lp, ctx: errors.append(ctx["exception"]))
        h = Handover(batch=4)
        h.loop = loop
        done = []

        def take(i):
            if i == 2:
                raise ValueError("no")
            done.append(i)
        for i in range(10):
            h.put(take, i)
        run_until(loop, lambda: len(done) == 9)
        self.assertEqual(done, [0, 1, 3, 4, 5, 6, 7, 8, 9])
        self.assertEqual([str(e) for e in errors], ["no"])
        # and it takes more afterwards
        h.put(take, 10)
        run_until(loop, lambda: len(done) == 10)

    def test_full_at_most_and_counted_once_each_time(self):
        loop = new_loop(self)
        h = Handover(most=3, batch=2)
        h.loop = loop
        h.put(lambda: None)               # nothing runs until the loop turns
        h.put(lambda: None)
        self.assertFalse(h.full())
        h.put(lambda: None)
        self.assertEqual([h.full(), h.full()], [True, True])
        self.assertEqual(h.full_times, 1)
        run_until(loop, lambda: len(h) == 0)
        self.assertFalse(h.full())
        for _ in range(3):
            h.put(lambda: None)
        self.assertTrue(h.full())
        self.assertEqual(h.full_times, 2)

    def test_a_put_after_the_loop_closed_is_a_no_op(self):
        loop = asyncio.new_event_loop()
        h = Handover()
        h.loop = loop
        loop.close()
        h.put(lambda: None)               # the service is stopping: no exception
        self.assertEqual(len(h), 1)


class FakeClient:
    """What the link drives of paho: its socket and its steps."""

    def __init__(self, sock):
        self.sock, self.reads, self.published = sock, 0, []

    def socket(self):
        return self.sock

    def want_write(self):
        return False

    def loop_read(self):
        self.reads += 1
        self.sock.recv(4096)
        return 0

    def loop_write(self):
        return 0

    def loop_misc(self):
        return 0

    def publish(self, topic, data, qos, retain):
        self.published.append(topic)


class TestLink(unittest.TestCase):
    def setUp(self):
        a, b = socket.socketpair()
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        self.peer = b
        self.client = FakeClient(a)
        self.link = Link(self.client, "127.0.0.1", 1883, 15, "mqtt://127.0.0.1:1883",
                         lambda *a: None, (1, 2), 0.001)

    def test_a_full_handover_leaves_the_socket_unread_until_the_loop_catches_up(self):
        loop = new_loop(self)
        self.link.handover = h = Handover(most=2)
        h.loop = loop
        self.peer.sendall(b"a packet from the broker")
        h.put(lambda: None)
        self.assertEqual(self.link._round(0.01), 0)
        self.assertEqual(self.client.reads, 1)          # room: read
        self.peer.sendall(b"another")
        h.put(lambda: None)
        for _ in range(3):
            self.assertEqual(self.link._round(0.01), 0)
        self.assertEqual(self.client.reads, 1)          # full: left in the socket
        run_until(loop, lambda: len(h) == 0)
        self.assertEqual(self.link._round(0.01), 0)
        self.assertEqual(self.client.reads, 2)

    def serve(self, rounds):
        """The connected link's rounds, `rounds` polls of them."""
        link, polls = self.link, [0]
        link.live = True

        def poll():
            polls[0] += 1
            if polls[0] >= rounds:
                link._stop.set()
        link.on_poll = poll
        link._stop.clear()
        link._serve()

    def test_error_answers_go_while_the_broker_keeps_up(self):
        link = self.link
        link.sent = OUTBOX_WINDOW - 3
        for i in range(10):
            link.post(f"error/{i}", b"{}")
        self.serve(3)
        self.assertEqual(self.client.published, ["error/0", "error/1", "error/2"])
        link.acked += 5                   # five acknowledged: room for five more
        self.serve(3)
        self.assertEqual(self.client.published, [f"error/{i}" for i in range(8)])
        link.acked = link.sent
        self.serve(3)
        self.assertEqual(len(self.client.published), 10)

    def test_error_answers_leave_the_published_values_room(self):
        # Values go while fewer than MAX_BACKLOG are unacknowledged: answers
        # that could fill the window past it would hold every value back for
        # as long as writes are refused (seen at 3,000 refused a second).
        self.assertLess(OUTBOX_WINDOW, MAX_BACKLOG)


if __name__ == "__main__":
    unittest.main()
