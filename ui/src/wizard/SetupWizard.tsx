// Placeholder until the first-run wizard lands.
import { Button, Result } from 'antd';

export default function SetupWizard(props: { onComplete: () => void }) {
  return (
    <Result
      title="初始化向导"
      subTitle="完成配置后即可使用"
      extra={<Button data-testid="wizard-placeholder-finish" onClick={props.onComplete}>下一步</Button>}
    />
  );
}
