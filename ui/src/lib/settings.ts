// The built-in settings record, used only in preview mode, where the core cannot be asked.
import type { Settings } from '../types';

export function defaultSettings(): Settings {
  return {
    downloadLocation: '/tmp',
    askWhereToSave: true,
    launchAtLogin: false,
    continueInBackground: true,
    completionNotifications: true,
    defaultClientPromptDismissed: false,
    confirmRemove: true,
    confirmDeleteFiles: true,
    downloadLimitKbps: 0,
    uploadLimitKbps: 0,
    listeningPort: 4240,
    incomingConnections: true,
    appearance: 'system',
  };
}
