// The antd components that draw icons of their own: an alert's or a dialog's status mark, a
// button's or a switch's spinner, a close or clear button. antd draws those from the icon set,
// named for screen readers in English ("close", "check-circle", "loading"). The pages take these
// components from here, where each such icon comes from lib/icons instead: hidden where the text
// beside it says the same, named in Chinese where it alone names a control. The page's settings
// (pageConfig) do the same for the dialogs' close button and the tabs' overflow button.
import {
  Alert as AntAlert,
  Button as AntButton,
  Input as AntInput,
  InputNumber as AntInputNumber,
  Modal as AntModal,
  Progress as AntProgress,
  Result as AntResult,
  Steps as AntSteps,
  Switch as AntSwitch,
} from 'antd';
import type {
  AlertProps,
  ButtonProps,
  InputNumberProps,
  InputProps,
  InputRef,
  ModalFuncProps,
  ModalProps,
  ProgressProps,
  ResultProps,
  StepsProps,
  SwitchProps,
} from 'antd';
import type { PasswordProps } from 'antd/es/input';
import type { InputNumberRef } from 'rc-input-number';
import { forwardRef, type ReactNode } from 'react';
import {
  CheckCircleFilled,
  CheckOutlined,
  CloseCircleFilled,
  CloseOutlined,
  CopyOutlined,
  ExclamationCircleFilled,
  EyeInvisibleOutlined,
  EyeOutlined,
  InfoCircleFilled,
  LoadingOutlined,
  WarningFilled,
} from './icons';

export type StatusKind = 'success' | 'info' | 'warning' | 'error' | 'loading';

// The mark beside a notice's or a dialog's text: the text says the same, so it is decoration.
export function statusIcon(kind: StatusKind): ReactNode {
  switch (kind) {
    case 'success':
      return <CheckCircleFilled />;
    case 'info':
      return <InfoCircleFilled />;
    case 'warning':
      return <ExclamationCircleFilled />;
    case 'error':
      return <CloseCircleFilled />;
    case 'loading':
      return <LoadingOutlined />;
  }
}

// A close button has no text: its icon's name is the button's.
export const CLOSE_BUTTON = { closeIcon: <CloseOutlined />, 'aria-label': '关闭' };

export function Alert({ closable, ...props }: AlertProps) {
  const kind = props.type ?? (props.banner ? 'warning' : 'info');
  return <AntAlert icon={statusIcon(kind)} {...props} closable={closable === true ? CLOSE_BUTTON : closable} />;
}

export const Button = forwardRef<HTMLButtonElement, ButtonProps>(function Button({ loading, ...props }, ref) {
  const spinner = loading ? { icon: <LoadingOutlined />, ...(typeof loading === 'object' ? loading : {}) } : false;
  return <AntButton ref={ref} {...props} loading={spinner} />;
});

const InputBase = forwardRef<InputRef, InputProps>(function Input({ allowClear, ...props }, ref) {
  const clear = allowClear === true ? { clearIcon: <CloseCircleFilled label="清除" /> } : allowClear;
  return <AntInput ref={ref} {...props} allowClear={clear} />;
});

// The eye is the only name of the button that shows or hides what was typed.
const eye = (visible: boolean) => (visible ? <EyeOutlined label="隐藏密码" /> : <EyeInvisibleOutlined label="显示密码" />);

const Password = forwardRef<InputRef, PasswordProps>(function Password(props, ref) {
  return <AntInput.Password ref={ref} iconRender={eye} {...props} />;
});

// Only the kinds of entry whose icons are taken care of here.
export const Input = Object.assign(InputBase, { Password });

// The step arrows are spans antd names "Increase Value" and "Decrease Value", with no way to name
// them otherwise; the arrow keys step the number all the same.
export const InputNumber = forwardRef<InputNumberRef, InputNumberProps<number>>(function InputNumber(props, ref) {
  return <AntInputNumber<number> ref={ref} {...props} controls={false} />;
});

function withIcon(open: (config: ModalFuncProps) => ReturnType<typeof AntModal.confirm>, kind: StatusKind) {
  return (config: ModalFuncProps) => open({ icon: statusIcon(kind), ...config });
}

export const Modal = Object.assign(
  function Modal(props: ModalProps) {
    return <AntModal {...props} />;
  },
  {
    confirm: withIcon(AntModal.confirm, 'warning'),
    info: withIcon(AntModal.info, 'info'),
    success: withIcon(AntModal.success, 'success'),
    warning: withIcon(AntModal.warning, 'warning'),
    error: withIcon(AntModal.error, 'error'),
    destroyAll: AntModal.destroyAll,
  },
);

// antd shows a finished bar's or a failed bar's end as an icon in place of the figure; the bar
// itself tells the value, so the icon is decoration.
export function Progress(props: ProgressProps) {
  const line = (props.type ?? 'line') === 'line';
  const percent = props.percent ?? 0;
  const format = (shown?: number): ReactNode => {
    if (props.status === 'exception') return line ? <CloseCircleFilled /> : <CloseOutlined />;
    if (props.status === 'success' || (props.status === undefined && percent >= 100)) {
      return line ? <CheckCircleFilled /> : <CheckOutlined />;
    }
    return `${shown ?? 0}%`;
  };
  return <AntProgress format={format} {...props} />;
}

const RESULT_ICONS: Partial<Record<string, ReactNode>> = {
  success: <CheckCircleFilled />,
  error: <CloseCircleFilled />,
  info: <ExclamationCircleFilled />,
  warning: <WarningFilled />,
};

export function Result(props: ResultProps) {
  return <AntResult icon={RESULT_ICONS[String(props.status ?? 'info')]} {...props} />;
}

// A finished step's check (or a failed one's cross) stands in for its number: the only sign of
// its state. antd takes these marks through the steps' `icons`, which its types leave out.
const STEP_MARKS = {
  icons: {
    finish: <CheckOutlined className="ant-steps-finish-icon" label="已完成" />,
    error: <CloseOutlined className="ant-steps-error-icon" label="失败" />,
  },
};

export function Steps(props: StepsProps) {
  return <AntSteps {...STEP_MARKS} {...props} />;
}

// antd's switch draws its spinner, named "loading", in its handle with no way to swap it: the
// switch waits disabled instead, with the spinner beside it.
export function Switch({ loading, ...props }: SwitchProps) {
  return (
    <span style={{ display: 'inline-flex', alignItems: 'center', gap: 8 }}>
      {loading && <LoadingOutlined />}
      <AntSwitch {...props} disabled={props.disabled || loading} aria-busy={loading || undefined} />
    </span>
  );
}

// What Typography's `copyable` takes: the copy and the copied marks inside a button that antd
// names itself ("复制", "复制成功", or its tooltips).
export function copyable(settings: { text?: string; tooltips?: ReactNode[] } = {}) {
  return { icon: [<CopyOutlined key="copy" />, <CheckOutlined key="copied" />], ...settings };
}
