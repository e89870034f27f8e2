// The byte mover under the core's Web Serial backend (web_serial.cpp): the port the user chose,
// opened at the line the instrument speaks, a reader that queues what arrives, and the calls the
// backend awaits. Nothing here knows the instrument's protocol.
Module.zoSerial = (function () {
  const kLine = { baudRate: 9600, dataBits: 8, stopBits: 1, parity: "none", flowControl: "none" };
  const s = {
    port: null,       // the SerialPort the user chose
    info: null,       // its getInfo(): the USB vendor and product ids
    opened: false,
    lost: false,      // unplugged, or a read or write failed: every call fails until a new open
    queue: [],        // received bytes not read yet (arrays of bytes, oldest first)
    queued: 0,
    wake: null,       // the waiting read's wake-up
    reader: null,
    pumping: null,    // the reader's loop, while it runs
    problem: { kind: 0, text: "" },  // 1: held by another program, 2: no permission
  };

  function wakeReader() {
    if (s.wake) { const w = s.wake; s.wake = null; w(); }
  }

  // Reads until cancelled or the port fails; what arrives joins the queue.
  function startReader() {
    const reader = s.port.readable.getReader();
    s.reader = reader;
    s.pumping = (async () => {
      try {
        for (;;) {
          const { value, done } = await reader.read();
          if (done) break;
          if (value && value.length) { s.queue.push(value); s.queued += value.length; wakeReader(); }
        }
      } catch (e) {
        // A cancelled reader ends quietly; any other failure is a lost port.
        if (s.reader === reader) s.lost = true;
      } finally {
        try { reader.releaseLock(); } catch (e) { /* already released */ }
        wakeReader();
      }
    })();
  }

  async function stopReader() {
    const reader = s.reader;
    s.reader = null;
    if (reader) { try { await reader.cancel(); } catch (e) { /* the port is gone */ } }
    if (s.pumping) { await s.pumping; s.pumping = null; }
  }

  function take(n) {
    const out = new Uint8Array(n);
    let at = 0;
    while (at < n) {
      const head = s.queue[0];
      const k = Math.min(head.length, n - at);
      out.set(head.subarray(0, k), at);
      at += k;
      if (k === head.length) s.queue.shift(); else s.queue[0] = head.subarray(k);
    }
    s.queued -= n;
    return out;
  }

  const api = {
    state: s,
    chosen: () => s.port !== null,
    // The page hands over the port the user chose (or null).
    choose(port) {
      s.port = port;
      s.info = port && port.getInfo ? port.getInfo() : null;
      s.lost = false;
    },
    portName() {
      if (!s.info || s.info.usbVendorId === undefined) return "Serial port";
      const hex = (v) => v.toString(16).toUpperCase().padStart(4, "0");
      return "USB serial port " + hex(s.info.usbVendorId) + ":" + hex(s.info.usbProductId || 0);
    },
    problem: s.problem,
    async open() {
      s.problem.kind = 0;
      s.problem.text = "";
      try {
        await s.port.open(kLine);
      } catch (e) {
        const name = e && e.name;
        if (name === "SecurityError" || name === "NotAllowedError") {
          s.problem.kind = 2;
          s.problem.text = "the browser does not allow this page to use the port (" + e.message + ")";
        } else if (name === "InvalidStateError") {
          s.problem.kind = 1;
          s.problem.text = "the port is open already";
        } else {
          s.problem.kind = 1;
          s.problem.text = "the port could not be opened: another program may hold it (" +
                           (e && e.message) + ")";
        }
        return 3;
      }
      s.opened = true;
      s.lost = false;
      s.queue = [];
      s.queued = 0;
      startReader();
      return 0;
    },
    async write(bytes) {
      if (!s.opened || s.lost) return -1;
      let writer;
      try {
        writer = s.port.writable.getWriter();
        await writer.write(bytes);
        return 0;
      } catch (e) {
        s.lost = true;
        return -1;
      } finally {
        if (writer) { try { writer.releaseLock(); } catch (e) { /* gone */ } }
      }
    },
    // Up to n bytes: as soon as n are there, else what came within the timeout; null when the
    // port is lost and nothing is queued.
    async read(n, timeoutMs) {
      const deadline = performance.now() + timeoutMs;
      while (s.queued < n && !s.lost && s.opened) {
        const left = deadline - performance.now();
        if (left <= 0) break;
        await new Promise((resolve) => {
          const timer = setTimeout(() => { s.wake = null; resolve(); }, left);
          s.wake = () => { clearTimeout(timer); resolve(); };
        });
      }
      if (s.queued === 0 && (s.lost || !s.opened)) return null;
      return take(Math.min(n, s.queued));
    },
    async purge() {
      if (!s.opened || s.lost) return -1;
      await stopReader();
      s.queue = [];
      s.queued = 0;
      if (!s.port.readable) { s.lost = true; return -1; }
      startReader();
      return 0;
    },
    async close() {
      if (!s.opened) return;
      s.opened = false;
      await stopReader();
      try { await s.port.close(); } catch (e) { /* unplugged: nothing to close */ }
      s.queue = [];
      s.queued = 0;
    },
    // The port was unplugged (the page forwards navigator.serial's disconnect event).
    disconnected(port) {
      if (port === s.port) { s.lost = true; wakeReader(); }
    },
  };
  return api;
})();
