// Runs inside the page under test (served from a private path of the page's
// own origin): builds the simulated Tavix from the flash image the test
// serves and offers its port as navigator.serial would.
import * as pako from './pako.js';
import { pakoInflate, sparkMd5 } from './sim/browser.js';
import { createSimulatedDevice } from './sim/device.js';
import { createSimulatedSerial } from './sim/port.js';

/// Resolves to { device, serial, control }. control.cancel makes the picker
/// behave as if the user closed it; control.requests lists the filters asked for.
export async function start({ faults = {}, ...options } = {}) {
  const flash = new Uint8Array(await (await fetch('/__tavix-test/flash.bin')).arrayBuffer());
  const device = createSimulatedDevice({
    flash, inflate: pakoInflate(pako), md5: sparkMd5(globalThis.SparkMD5), faults, ...options,
  });
  const ports = createSimulatedSerial(device.port);
  const control = { cancel: false, requests: [] };
  const serial = {
    async requestPort(request = {}) {
      control.requests.push(request.filters ?? []);
      if (control.cancel) throw new DOMException('No port selected by the user.', 'NotFoundError');
      return ports.requestPort(request);
    },
    getPorts: () => ports.getPorts(),
  };
  return { device, serial, control };
}
