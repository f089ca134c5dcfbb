// The views the application mounts from its main window. Each view module adds itself here.
import type { Views } from './contracts';

export const appViews: Views = {};
