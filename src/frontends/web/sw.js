// The page offline: the service worker keeps the page's files, the program and the prepared
// Tolvane.conf, and serves them when the network does not answer. Online, every request goes to
// the network first, so a maker's new Tolvane.conf or page reaches the user at the next visit.
"use strict";
const kCache = "zoconfig-web-@PROJECT_VERSION@";
const kFiles = ["./", "index.html", "app.js", "style.css", "zoconfig.js", "zoconfig.wasm",
  "Tolvane.conf", "manifest.webmanifest", "icon-192.png", "icon-512.png"];

self.addEventListener("install", (event) => {
  event.waitUntil(caches.open(kCache).then((cache) => cache.addAll(kFiles)).then(() => self.skipWaiting()));
});

self.addEventListener("activate", (event) => {
  event.waitUntil(caches.keys()
    .then((names) => Promise.all(names.filter((n) => n !== kCache).map((n) => caches.delete(n))))
    .then(() => self.clients.claim()));
});

self.addEventListener("fetch", (event) => {
  const request = event.request;
  if (request.method !== "GET" || new URL(request.url).origin !== self.location.origin) return;
  event.respondWith(fetch(request).then((reply) => {
    if (reply.ok) {
      const copy = reply.clone();
      caches.open(kCache).then((cache) => cache.put(request, copy));
    }
    return reply;
  }).catch(() => caches.match(request, { ignoreSearch: true }).then((kept) =>
    kept || new Response("Offline, and this file was not kept.", { status: 503 }))));
});
