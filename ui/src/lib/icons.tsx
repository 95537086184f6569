// The icons the pages draw, the one place that takes them from the icon set. The set names each
// icon for screen readers in English ("check-circle"); here an icon is decoration by default,
// hidden from them (the text beside it says the same), and an icon that alone tells something
// (a row's state) carries its Chinese name through `label`.
import {
  AppstoreOutlined as AppstoreBase,
  ArrowLeftOutlined as ArrowLeftBase,
  CheckCircleFilled as CheckCircleBase,
  CheckOutlined as CheckBase,
  CloseCircleFilled as CloseCircleBase,
  CloseOutlined as CloseBase,
  CopyOutlined as CopyBase,
  EditOutlined as EditBase,
  EllipsisOutlined as EllipsisBase,
  ExclamationCircleFilled as ExclamationCircleBase,
  EyeInvisibleOutlined as EyeInvisibleBase,
  EyeOutlined as EyeBase,
  FolderOpenOutlined as FolderOpenBase,
  InfoCircleFilled as InfoCircleFilledBase,
  InfoCircleOutlined as InfoCircleBase,
  LoadingOutlined as LoadingBase,
  LogoutOutlined as LogoutBase,
  PlayCircleOutlined as PlayCircleBase,
  QrcodeOutlined as QrcodeBase,
  ReloadOutlined as ReloadBase,
  RocketOutlined as RocketBase,
  SearchOutlined as SearchBase,
  SettingOutlined as SettingBase,
  StopOutlined as StopBase,
  SyncOutlined as SyncBase,
  WarningFilled as WarningBase,
} from '@ant-design/icons';
import type { ComponentProps } from 'react';

type Base = typeof CheckCircleBase;
export type IconProps = Omit<ComponentProps<Base>, 'ref'> & { label?: string };

function icon(Component: Base) {
  return function Icon({ label, ...rest }: IconProps) {
    return label ? (
      <Component {...rest} role="img" aria-label={label} />
    ) : (
      <Component {...rest} role={undefined} aria-label={undefined} aria-hidden />
    );
  };
}

export const AppstoreOutlined = icon(AppstoreBase);
export const ArrowLeftOutlined = icon(ArrowLeftBase);
export const CheckCircleFilled = icon(CheckCircleBase);
export const CheckOutlined = icon(CheckBase);
export const CloseCircleFilled = icon(CloseCircleBase);
export const CloseOutlined = icon(CloseBase);
export const CopyOutlined = icon(CopyBase);
export const EditOutlined = icon(EditBase);
export const EllipsisOutlined = icon(EllipsisBase);
export const ExclamationCircleFilled = icon(ExclamationCircleBase);
export const EyeInvisibleOutlined = icon(EyeInvisibleBase);
export const EyeOutlined = icon(EyeBase);
export const FolderOpenOutlined = icon(FolderOpenBase);
export const InfoCircleFilled = icon(InfoCircleFilledBase);
export const InfoCircleOutlined = icon(InfoCircleBase);
export const LoadingOutlined = icon(LoadingBase);
export const LogoutOutlined = icon(LogoutBase);
export const PlayCircleOutlined = icon(PlayCircleBase);
export const QrcodeOutlined = icon(QrcodeBase);
export const ReloadOutlined = icon(ReloadBase);
export const RocketOutlined = icon(RocketBase);
export const SearchOutlined = icon(SearchBase);
export const SettingOutlined = icon(SettingBase);
export const StopOutlined = icon(StopBase);
export const SyncOutlined = icon(SyncBase);
export const WarningFilled = icon(WarningBase);
