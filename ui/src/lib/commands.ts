// Every command the page sends to the program, with its arguments and its answer: the one place
// that names them. Names and argument keys are those of commands.json, which the type check below
// holds this file to and which the program's own tests hold to its command table.
import { invoke } from './bridge';

/** A service as services_status_all answers and the event service_status_change carries it. */
export type ServiceInfoDto = { service_type: string; state: string; pid: number | null };

/** dependency_node_detect, dependency_uv_detect. */
export type RuntimeDetection = {
  installed: boolean;
  version: string | null;
  meetsRequirement: boolean;
  /** Why it gave no version although it is there (it did not answer in time); null otherwise. */
  error?: string | null;
};
/** node_install_auto, uv_install_auto. */
export type RuntimeInstallResult = { success: boolean; version: string | null; error: string | null };
/** dependency_local_check: a package of the private prefix. */
export type LocalCheck = { installed: boolean; version: string | null; binPath: string | null; bundled: boolean };
/** dependency_local_install. */
export type LocalInstallResult = { success: boolean; version: string | null; binPath: string | null; error: string | null };
/** plugin:cloud|api_request: the remote service's answer as the program received it. */
export type CloudAnswer = { status: number; statusText: string; body: string };

type None = Record<never, never>;

export interface Commands {
  services_status_all: { args: None; result: ServiceInfoDto[] };
  services_restart_all: { args: { mcpProxyConfig?: string }; result: unknown };
  services_stop_all: { args: None; result: unknown };
  preflight_check: { args: None; result: unknown };
  check_network_cn: { args: None; result: boolean };
  dialog_select_directory: { args: None; result: string | null };
  dependency_node_detect: { args: None; result: RuntimeDetection };
  dependency_uv_detect: { args: None; result: RuntimeDetection };
  node_install_auto: { args: None; result: RuntimeInstallResult };
  uv_install_auto: { args: None; result: RuntimeInstallResult };
  dependency_install: { args: { name: string }; result: unknown };
  dependency_local_env_init: { args: None; result: unknown };
  dependency_local_check: { args: { packageName: string }; result: LocalCheck };
  dependency_local_install: { args: { packageName: string }; result: LocalInstallResult };
  dependency_local_check_latest: { args: { packageName: string }; result: string | null };
  autolaunch_get: { args: None; result: boolean };
  autolaunch_set: { args: { enabled: boolean }; result: unknown };
  log_dir_get: { args: None; result: string };
  open_log_directory: { args: None; result: unknown };
  read_logs: { args: { count?: number }; result: string[] };
  activity_list: { args: None; result: unknown };
  'plugin:store|load': { args: { path: string; autoSave: boolean }; result: { notice?: unknown } | null };
  'plugin:store|get': { args: { path: string; key: string }; result: unknown };
  'plugin:store|set': { args: { path: string; key: string; value: unknown }; result: unknown };
  'plugin:store|delete': { args: { path: string; key: string }; result: unknown };
  'plugin:store|save': { args: { path: string }; result: unknown };
  'plugin:cloud|api_request': { args: { baseUrl: string; path: string; body: string }; result: CloudAnswer };
}

export type CommandName = keyof Commands;
export type ArgsOf<K extends CommandName> = Commands[K]['args'];
export type ResultOf<K extends CommandName> = Commands[K]['result'];

/**
 * Sends a command; a failure rejects with Error(message as the program sent it). Commands whose
 * arguments are all optional may be sent without them.
 */
export function call<K extends CommandName>(
  name: K,
  ...args: None extends ArgsOf<K> ? [ArgsOf<K>?] : [ArgsOf<K>]
): Promise<ResultOf<K>> {
  return invoke<ResultOf<K>>(name, args[0] as Record<string, unknown> | undefined);
}

// ---- held to commands.json at compile time ----

type Declared = typeof import('./commands.json');
type Sent = Declared['page'] & Declared['bridge'];
type Same<A, B> = [A] extends [B] ? ([B] extends [A] ? true : false) : false;
type Matches = {
  [K in CommandName | keyof Sent]: K extends CommandName
    ? K extends keyof Sent
      ? Same<keyof ArgsOf<K>, keyof Sent[K]>
      : false
    : false;
};
type AllTrue<T> = false extends T[keyof T] ? false : true;
type Assert<T extends true> = T;
/** Fails the type check when a command or an argument key here differs from commands.json. */
export type CommandsAsDeclared = Assert<AllTrue<Matches>>;
