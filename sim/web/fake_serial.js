// A fake Web Serial (navigator.serial) whose one port is the simulated instrument (zosim.wasm):
// the demo page's instrument, and the browser tests' (injected before the page's scripts). What it
// is told comes from self.zoFakeSerialConfig, set before it runs:
//   scenario       the simulator's scenario (JSON text); "" for the default instrument
//   simBase        where zosim.js lies, relative to the page ("" beside it)
//   chooser        "choose" (default) or "cancel": the user closes the chooser
//   openError      a DOMException name port.open fails with ("NetworkError": another program
//                  holds the port), or null
//   vanishAtWrite  the port is unplugged at that write (1 for the first; 0: never)
//   latencyMs      replies wait for the chip's latency timer: the next multiple of it from the open
//   vendorId, productId  what getInfo() tells
// What the page writes is kept in self.zoFakeSerialWire (hex, one entry a write), and when each
// write came in self.zoFakeSerialWireTimes (performance.now(), for the benchmark).
(function () {
  "use strict";
  const cfg = Object.assign({ scenario: "", simBase: "", chooser: "choose", openError: null,
    vanishAtWrite: 0, latencyMs: 0, vendorId: 0x0403, productId: 0x6001 },
    self.zoFakeSerialConfig || {});
  const wire = [];
  self.zoFakeSerialWire = wire;
  let simLoading = null;

  function loadSim() {
    if (!simLoading) {
      simLoading = new Promise((resolve, reject) => {
        if (self.ZOSimModule) { resolve(); return; }
        const script = document.createElement("script");
        script.src = cfg.simBase + "zosim.js";
        script.onload = resolve;
        script.onerror = () => reject(new Error("zosim.js could not be loaded"));
        document.head.appendChild(script);
      }).then(() => self.ZOSimModule({ locateFile: (file) => cfg.simBase + file }))
        .then((sim) => {
          if (sim.ccall("zosim_load", "number", ["string"], [cfg.scenario]) !== 0) {
            throw new Error("scenario: " + sim.UTF8ToString(sim._zosim_error()));
          }
          return sim;
        });
    }
    return simLoading;
  }

  const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).toUpperCase().padStart(2, "0")).join("");

  class FakePort extends EventTarget {
    constructor() {
      super();
      this.sim = null;
      this.isOpen = false;
      this.gone = false;
      this.writes = 0;
      this.openedAt = 0;
      this.stream = null;      // the current readable stream and its controller
      this.controller = null;
      this.writableStream = null;
    }
    getInfo() { return { usbVendorId: cfg.vendorId, usbProductId: cfg.productId }; }
    async open(options) {
      if (this.gone) throw new DOMException("The device has been lost.", "NetworkError");
      if (this.isOpen) throw new DOMException("The port is already open.", "InvalidStateError");
      if (cfg.openError) throw new DOMException("Failed to open serial port.", cfg.openError);
      if (!options || options.baudRate !== 9600) throw new TypeError("the instrument runs at 9600 baud");
      this.sim = await loadSim();
      this.sim._zosim_open();
      this.isOpen = true;
      this.openedAt = performance.now();
      this.writableStream = new WritableStream({ write: (chunk) => this.send(chunk) });
    }
    get readable() {
      if (!this.isOpen) return null;
      if (!this.stream) {
        this.stream = new ReadableStream({
          start: (controller) => { this.controller = controller; },
          cancel: () => { this.stream = null; this.controller = null; },
        });
      }
      return this.stream;
    }
    get writable() { return this.isOpen ? this.writableStream : null; }
    async close() {
      if (!this.isOpen) throw new DOMException("The port is already closed.", "InvalidStateError");
      this.isOpen = false;
      if (this.controller) { try { this.controller.close(); } catch (e) { /* closed */ } }
      this.stream = null;
      this.controller = null;
    }
    send(chunk) {
      if (this.gone) throw new DOMException("The device has been lost.", "NetworkError");
      this.writes += 1;
      if (cfg.vanishAtWrite && this.writes === cfg.vanishAtWrite) { this.unplug(); throw new DOMException("The device has been lost.", "NetworkError"); }
      const bytes = new Uint8Array(chunk);
      wire.push(hex(bytes));
      (self.zoFakeSerialWireTimes = self.zoFakeSerialWireTimes || []).push(performance.now());
      const sim = this.sim;
      const at = sim._malloc(bytes.length);
      sim.HEAPU8.set(bytes, at);
      const n = sim._zosim_receive(at, bytes.length);
      sim._free(at);
      if (n > 0) {
        const reply = sim.HEAPU8.slice(sim._zosim_replies(), sim._zosim_replies() + n);
        let wait = 0;
        if (cfg.latencyMs > 0) {
          const since = performance.now() - this.openedAt;
          wait = cfg.latencyMs - (since % cfg.latencyMs);
        }
        setTimeout(() => {
          if (this.controller && !this.gone) this.controller.enqueue(reply);
        }, wait);
      }
    }
    unplug() {
      this.gone = true;
      if (this.controller) { try { this.controller.error(new DOMException("The device has been lost.", "NetworkError")); } catch (e) { /* done */ } }
      this.stream = null;
      this.controller = null;
      fakeSerial.dispatchEvent(Object.assign(new Event("disconnect"), { port: this }));
    }
  }

  const port = new FakePort();
  const granted = [];
  class FakeSerial extends EventTarget {
    async requestPort(options) {
      const filters = (options && options.filters) || [];
      const listed = filters.length === 0 || filters.some((f) => f.usbVendorId === undefined ||
        (f.usbVendorId === cfg.vendorId && (f.usbProductId === undefined || f.usbProductId === cfg.productId)));
      if (cfg.chooser === "cancel" || !listed) throw new DOMException("No port selected by the user.", "NotFoundError");
      if (!granted.includes(port)) granted.push(port);
      return port;
    }
    async getPorts() { return granted.slice(); }
  }
  const fakeSerial = new FakeSerial();
  // The disconnect event's target is the port, as in the browser.
  fakeSerial.dispatchEvent = ((dispatch) => function (event) {
    Object.defineProperty(event, "target", { value: event.port });
    return dispatch.call(this, event);
  })(fakeSerial.dispatchEvent);
  Object.defineProperty(Navigator.prototype, "serial", { configurable: true, get: () => fakeSerial });
})();
