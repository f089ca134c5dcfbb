// The views the application mounts from its main window. Each view module adds itself here.
import type { Views } from './contracts';
import { DetailsPanel } from './DetailsPanel';
import { Player } from './Player';

export const appViews: Views = {
  DetailsPanel,
  Player,
};
