// Placeholder until the update check lands.
export async function checkForUpdates(_manual: boolean): Promise<void> {}
